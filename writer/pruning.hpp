// The limits applied: the writer's oldest parts removed as retention decides, and a limit that
// cannot be met said once.
#pragma once

#include <map>
#include <string>

#include "log_state.hpp"

namespace tapwriter {

// How a part still to be compressed counts: as it will be once compressed (while the writer
// runs), or as it is (at the end, when what is not compressed by then stays so until the next
// start: the limits must hold meanwhile too).
enum class Sizes { as_they_will_stay, as_they_are };

// Removes the writer's oldest parts for as long as a limit is crossed, and nothing else: never
// the newest data, never a file it did not make. The first time, what it removes of what the
// folder held is said, in one line.
void prune(Log& log, Sizes sizes = Sizes::as_they_will_stay);

// The closed parts the writer keeps (Log::kept), up to date.
const std::map<std::string, KeptPart>& kept_parts(Log& log);
// The open part's files, as they take room now (0 without one).
std::uint64_t open_part_size(const Log& log);

// What the other files tell retention of: a part closed with `size` bytes in its files, a new
// part opened, the folder made again (its parts are listed afresh).
void note_closed(Log& log, const std::string& stem, std::uint64_t size);
void note_opened(Log& log);
void forget_kept(Log& log);

// Says once, at the start, how far back the limits keep the stream at the rate of the parts
// the folder holds, if they tell it; else nothing.
void say_reach(Log& log);

// "30 days", "5 hours", "40 minutes".
std::string duration_text(double seconds);
// "1.6 GiB", "512 bytes".
std::string size_text(std::uint64_t bytes);

}  // namespace tapwriter
