// Which of the oldest log files the writer's limits want gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "folder.hpp"

namespace tapwriter {

struct Limits {
  unsigned keep = 0;            // files, the open one included
  std::uint64_t max_use = 0;    // 0: no cap
  std::uint64_t keep_free = 0;  // 0: no floor
};

// How many of the oldest files must go so that the limits hold, counting the space each frees
// as its size. Never the open file (open_stem), and never more than the closed files before it.
std::size_t files_over_limits(const std::vector<logfolder::LogFile>& logs,
                              const std::string& open_stem, const Limits& limits,
                              std::uint64_t free);

}  // namespace tapwriter
