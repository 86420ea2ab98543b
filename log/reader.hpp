// tapline-log's work: the selected stretch of the kept stream, with or without times, and
// following it as it grows.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "options.hpp"
#include "stream.hpp"

namespace taplog {

// Writes what the options select from `folder` to `out`, following it if asked (until a signal
// ends the process). 0 when everything was read, 1 when a file was damaged or unreadable (each
// one named on standard error, and everything else still written).
int run(const Options& options, const std::string& folder, int out);

// Where the selected bytes go instead, for a reader of several folders: each run with its
// arrival time, in the order written; `idle` each time a follower has written all there is and
// waits; `ahead` once, before the first byte is decompressed, with a time that byte is known
// (from the times alone) not to precede, so that a merge can let this folder wait until its
// turn. Each returns false to stop the reading.
struct Delivery {
  std::function<bool(std::string_view bytes, logfolder::Millis time)> bytes;
  std::function<bool()> idle;
  std::function<bool(logfolder::Millis time)> ahead;
};
int run(const Options& options, const std::string& folder, const Delivery& delivery);

// The arrival time as a line's prefix: "2026-12-15T03:00:00.250+01:00", local or UTC.
std::string format_stamp(logfolder::Millis time, bool utc);

}  // namespace taplog
