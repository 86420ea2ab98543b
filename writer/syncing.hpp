// Getting written data to the disk, and noticing when the open part or the whole folder was
// removed under the writer.
#pragma once

#include "log_state.hpp"

namespace tapwriter {

void sync_dir(Log& log);

// The file being written, or the whole folder, removed under the writer (rm -r on the folder):
// said, and the folder made again so that the stream goes on into a new file there.
void notice_removal(Log& log);

// Why a sync comes: every --sync seconds, or at a part's close. A close's leaves the periodic
// ones where they were: bytes read with those that end the part, written to the next, were read
// before it and cannot wait a whole interval after it.
enum class Due { periodic, at_close };

// Syncs the open part's data and times, if written since the last sync; `now` is monotonic.
void sync_data(Log& log, double now, Due due = Due::periodic);

}  // namespace tapwriter
