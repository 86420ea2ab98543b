// The loop that drains one controller port to an output stream, for ever, taking turns on the
// line with any other tapline there and opening the line again whenever it is lost.
#pragma once

#include <cstdio>

#include "line.hpp"

namespace tapline {

// Starts with the line open (or, after a start-up that kept finding the path moved, closed).
// Returns only by ending the process: on a stop signal, or when writing out fails.
[[noreturn]] void poll_forever(Link link, std::FILE* out);

}  // namespace tapline
