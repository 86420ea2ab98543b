#include "retention.hpp"

#include <numeric>

namespace tapwriter {

Verdict decide_retention(const std::vector<Part>& parts, const Limits& limits, std::uint64_t free) {
  const std::uint64_t used = std::accumulate(
      parts.begin(), parts.end(), std::uint64_t{0},
      [](std::uint64_t sum, const Part& part) { return sum + (part.settled ? part.size : 0); });
  return decide_retention(parts, parts.size(), used, limits, free);
}

Verdict decide_retention(const std::vector<Part>& oldest, std::size_t count, std::uint64_t used,
                         const Limits& limits, std::uint64_t free) {
  Verdict verdict;
  verdict.used = used;
  auto over_cap = [&] { return limits.max_use != 0 && verdict.used > limits.max_use; };
  auto under_floor = [&] { return limits.keep_free != 0 && free < limits.keep_free; };
  for (const Part& part : oldest) {
    const bool over_count = limits.keep != 0 && count > limits.keep;
    const bool too_old = limits.older_than_ms && part.newest_ms < *limits.older_than_ms;
    if (!(over_count || too_old || over_cap() || under_floor())) break;
    if (part.newest) break;
    // A size limit waits for a part's compression, which decides what it takes; the count and
    // the age do not: compressing a part only to remove it would let parts pile up while
    // compression lags behind fast input.
    if (!part.settled && !over_count && !too_old) break;
    ++verdict.remove;
    --count;
    if (part.settled) verdict.used -= part.size;
    free += part.size;
  }
  verdict.over_max_use = over_cap();
  verdict.over_keep_free = under_floor();
  return verdict;
}

}  // namespace tapwriter
