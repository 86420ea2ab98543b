#include "retention.hpp"

#include <numeric>

namespace tapwriter {

std::size_t files_over_limits(const std::vector<logfolder::LogFile>& logs,
                              const std::string& open_stem, const Limits& limits,
                              std::uint64_t free) {
  std::size_t count = logs.size();
  std::uint64_t used = std::accumulate(
      logs.begin(), logs.end(), std::uint64_t{0},
      [](std::uint64_t sum, const logfolder::LogFile& log) { return sum + log.size; });
  std::size_t gone = 0;
  for (const logfolder::LogFile& oldest : logs) {
    if (oldest.stem == open_stem) break;
    const bool over = count > limits.keep || (limits.max_use != 0 && used > limits.max_use) ||
                      (limits.keep_free != 0 && free < limits.keep_free);
    if (!over) break;
    ++gone;
    --count;
    used -= oldest.size;
    free += oldest.size;
  }
  return gone;
}

}  // namespace tapwriter
