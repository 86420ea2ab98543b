// The limits applied: the writer's oldest parts removed as retention decides, and a limit that
// cannot be met said once.
#pragma once

#include "log_state.hpp"

namespace tapwriter {

// Removes the writer's oldest parts for as long as a limit is crossed, and nothing else: never
// the newest data, never a file it did not make.
void prune(Log& log);

}  // namespace tapwriter
