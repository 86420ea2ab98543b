// The parts themselves: a new one opened after every part the writer made, written into until
// it is due to rotate, then closed; and `current`, the link to the newest.
#pragma once

#include <cstddef>
#include <string>

#include "log_state.hpp"

namespace tapwriter {

// Syncs and closes the open part, which becomes the newest closed one; `now` is monotonic.
void close_file(Log& log, double now);

// Whether `current` is the writer's link: missing, or a link to one of its names.
bool current_is_ours(const Log& log, const char* name);

// A new file, never an existing one: named after the time, after every part the writer made.
// It is in the record before it exists, so that it is never taken for a foreign file. False with
// errno if it cannot be made.
bool open_file(Log& log);

// At the end: the open part closed, or removed if no byte reached it (opened at the start for
// input that never came), `current` then back at the part before it.
void end_file(Log& log, double now);

// Writes as much of data as goes; the count written. On a failure, `failed` says why.
std::size_t put(Log& log, const char* data, std::size_t size, double now, std::string& failed);

}  // namespace tapwriter
