// The limits applied: the writer's oldest parts removed as retention decides, and a limit that
// cannot be met said once.
#pragma once

#include "log_state.hpp"

namespace tapwriter {

// How a part still to be compressed counts: as it will be once compressed (while the writer
// runs), or as it is (at the end, when what is not compressed by then stays so until the next
// start: the limits must hold meanwhile too).
enum class Sizes { as_they_will_stay, as_they_are };

// Removes the writer's oldest parts for as long as a limit is crossed, and nothing else: never
// the newest data, never a file it did not make.
void prune(Log& log, Sizes sizes = Sizes::as_they_will_stay);

}  // namespace tapwriter
