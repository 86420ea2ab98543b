// --list: a row per source, from what its folder's listing and the ends of its times say.
#pragma once

#include <vector>

#include "sources.hpp"

namespace taplog {

// Writes the rows to `out`; 0, or 1 when a source could not be read (named on standard error).
int list_sources(const std::vector<Source>& sources, bool utc, int out);

}  // namespace taplog
