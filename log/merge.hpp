// Several log folders read as one timeline: each folder read as one is (window, last lines,
// following), in a thread of its own, cut into lines, filtered by --grep, and the lines merged by
// the arrival time of their first byte.
#pragma once

#include <vector>

#include "grep.hpp"
#include "options.hpp"
#include "sources.hpp"

namespace taplog {

// Writes the sources' lines merged to `out`, each labelled with its source when there may be
// more than one; `pattern`, if any, keeps only the lines it matches. 0 when everything was read,
// 1 when a file was damaged or unreadable (named on standard error; all else still written) or
// the output could not be written.
int run_merged(const Options& options, const std::vector<Source>& sources, const Pattern* pattern,
               int out);

}  // namespace taplog
