// At start: which parts are the writer's, and what a crash left half done put right.
#pragma once

#include "log_state.hpp"

namespace tapwriter {

// What a crash left half done: a compression's temporaries go (its plain files are still there),
// and so do plain files whose part is compressed (its data renamed: its times were before), times
// compressed ahead of their data (the plain ones are complete), an empty part and times without
// data. Plain parts left are compressed, but for the newest, which waits for a newer file. Only
// the writer's own parts.
void recover(Log& log);

}  // namespace tapwriter
