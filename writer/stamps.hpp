// The times beside the data: each read stamped with when it came, and the stamps written into
// the open part's times file and synced with its data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log_state.hpp"

namespace tapwriter {

// A read of n bytes, just now: under the current stamp, or a new one.
void note_read(Log& log, std::size_t n);

// Appends the closed stamps' lines to the times file. Held while that fails, within reason.
void write_times(Log& log);

// The n bytes just written to the open file counted under the times they were read at.
void count_times(Log& log, std::uint64_t n);

// The times are synced with their data, at its pace: the open stamp's line goes with them.
void sync_times(Log& log);

}  // namespace tapwriter
