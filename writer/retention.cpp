#include "retention.hpp"

namespace tapwriter {

Verdict decide_retention(const std::vector<Part>& parts, const Limits& limits, std::uint64_t free) {
  Verdict verdict;
  for (const Part& part : parts) verdict.used += part.settled ? part.size : 0;
  std::size_t count = parts.size();
  auto over_cap = [&] { return limits.max_use != 0 && verdict.used > limits.max_use; };
  auto under_floor = [&] { return limits.keep_free != 0 && free < limits.keep_free; };
  for (const Part& oldest : parts) {
    if (!(count > limits.keep || over_cap() || under_floor())) break;
    if (oldest.newest || !oldest.settled) break;
    ++verdict.remove;
    --count;
    verdict.used -= oldest.size;
    free += oldest.size;
  }
  verdict.over_max_use = over_cap();
  verdict.over_keep_free = under_floor();
  return verdict;
}

}  // namespace tapwriter
