// The writer's figures in the file that TAPLINE_METRICS names, for node_exporter's textfile
// collector: what it wrote, what it holds while it cannot write, and what the folder holds.
#pragma once

#include <cstdint>
#include <string>

namespace tapwriter {

struct Figures {
  std::uint64_t bytes_written = 0;  // into log files, by write()
  std::uint64_t held_bytes = 0;     // read, not yet written
  double blocked_seconds = 0;       // unable to write, in all
  std::uint64_t syncs = 0;          // of the data, that succeeded
  std::uint64_t files = 0;          // log files in the folder, the open one included
  std::uint64_t used_bytes = 0;     // their sizes together
};

// The figures in the Prometheus text format, labelled with the folder as given.
std::string figures_text(const std::string& folder, const Figures& figures);

}  // namespace tapwriter
