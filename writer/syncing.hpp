// Getting written data to the disk, and noticing when the open part or the whole folder was
// removed under the writer.
#pragma once

#include "log_state.hpp"

namespace tapwriter {

void sync_dir(Log& log);

// The file being written, or the whole folder, removed under the writer (rm -r on the folder):
// said, and the folder made again so that the stream goes on into a new file there.
void notice_removal(Log& log);

// Syncs the open part's data and times, if written since the last sync; `now` is monotonic.
void sync_data(Log& log, double now);

}  // namespace tapwriter
