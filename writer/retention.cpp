#include "retention.hpp"

namespace tapwriter {

Verdict decide_retention(const std::vector<Part>& parts, const Limits& limits, std::uint64_t free) {
  Verdict verdict;
  for (const Part& part : parts) verdict.used += part.settled ? part.size : 0;
  std::size_t count = parts.size();
  auto over_cap = [&] { return limits.max_use != 0 && verdict.used > limits.max_use; };
  auto under_floor = [&] { return limits.keep_free != 0 && free < limits.keep_free; };
  for (const Part& oldest : parts) {
    const bool over_count = count > limits.keep;
    if (!(over_count || over_cap() || under_floor())) break;
    if (oldest.newest) break;
    // A size limit waits for a part's compression, which decides what it takes; the count does
    // not: compressing a part only to remove it would let parts pile up while compression lags
    // behind fast input.
    if (!oldest.settled && !over_count) break;
    ++verdict.remove;
    --count;
    if (oldest.settled) verdict.used -= oldest.size;
    free += oldest.size;
  }
  verdict.over_max_use = over_cap();
  verdict.over_keep_free = under_floor();
  return verdict;
}

}  // namespace tapwriter
