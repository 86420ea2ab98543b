// tapline-log's work: the selected stretch of the kept stream, with or without times, and
// following it as it grows.
#pragma once

#include <string>

#include "options.hpp"
#include "stream.hpp"

namespace taplog {

// Writes what the options select from `folder` to `out`, following it if asked (until a signal
// ends the process). 0 when everything was read, 1 when a file was damaged or unreadable (each
// one named on standard error, and everything else still written).
int run(const Options& options, const std::string& folder, int out);

// The arrival time as a line's prefix: "2026-12-15T03:00:00.250+01:00", local or UTC.
std::string format_stamp(logfolder::Millis time, bool utc);

}  // namespace taplog
