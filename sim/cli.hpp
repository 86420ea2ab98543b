// tapline-sim's command line, as a pure function from the arguments to what to do.
#pragma once

#include <array>
#include <string>

#include "controller.hpp"

namespace tapsim::cli {

struct Plan {
  enum class Action { run, help, version, error };
  Action action = Action::run;
  std::string text;  // usage or version text (with its newline), or the one-line error
  Options options;
  std::array<std::string, 2> feeds;  // per port: "" none, "-" standard input, or a file
  double rate = 0;                   // bytes per second for each feed, 0: as fast as read
  bool exit_when_drained = false;
};

Plan parse(int argc, const char* const* argv, const std::string& version);

// The one-line message for an option the controller could not act on, in the flags' words.
std::string explain(const OptionError& error);

}  // namespace tapsim::cli
