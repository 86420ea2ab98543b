// What tapline-log reads: the folders the command line names, service instances by name or by a
// glob over the names, or every instance under the root.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"

namespace taplog {

struct Source {
  std::string label;   // how the output names it: the instance's name, or the folder as given
  std::string folder;  // where it is read
};

struct Sources {
  std::vector<Source> sources;  // in the command line's order; a glob's and --all's by name
  std::string problem;          // a glob that matches no instance
};
Sources resolve_sources(const Options& options);

// Whether the command line asked for instances that may appear later: --all, or a glob.
bool watches_root(const Options& options);

// The instances under the root that --all or a glob of the command line takes now, by name.
std::vector<Source> instances_wanted(const Options& options);

// The label as the output shows it: bytes other than printable ASCII, the space and the
// backslash written \xHH, so that a label is one word and the first space after it ends it.
std::string shown_label(const std::string& label);

}  // namespace taplog
