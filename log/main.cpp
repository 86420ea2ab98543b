// tapline-log: the stream kept in tapline-writer folders, whole or by the time it arrived, with
// the times if asked, followed as it grows; several folders merged by arrival time; listed;
// searched.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "clock.hpp"
#include "grep.hpp"
#include "listing.hpp"
#include "merge.hpp"
#include "options.hpp"
#include "reader.hpp"
#include "sources.hpp"

namespace {

constexpr int bad_command_line = 2;

}  // namespace

int main(int argc, char** argv) {
  const auto now = logfolder::wall_clock_micros();
  const taplog::Parsed parsed = taplog::parse_command_line(argc, argv, now);
  switch (parsed.action) {
    case taplog::Parsed::Action::help:
      std::fputs(parsed.message.c_str(), stdout);
      return 0;
    case taplog::Parsed::Action::refuse:
      std::fprintf(stderr, "tapline-log: %s\n", parsed.message.c_str());
      return bad_command_line;
    case taplog::Parsed::Action::run:
      break;
  }
  const taplog::Options& options = parsed.options;
  std::unique_ptr<taplog::Pattern> pattern;
  if (options.grep) {
    std::string error;
    pattern = taplog::Pattern::compile(*options.grep, options.ignore_case, error);
    if (!pattern) {
      std::fprintf(stderr, "tapline-log: --grep \"%s\": %s\n", options.grep->c_str(),
                   error.c_str());
      return bad_command_line;
    }
  }
  // Ends at once on these, whatever it is doing, even when started with them ignored; a reader
  // that went away ends it too.
  for (const int signal_number : {SIGINT, SIGTERM, SIGPIPE}) std::signal(signal_number, SIG_DFL);
  const taplog::Sources resolved = taplog::resolve_sources(options);
  if (!resolved.problem.empty()) {
    std::fprintf(stderr, "tapline-log: %s\n", resolved.problem.c_str());
    return 1;
  }
  if (options.list) return taplog::list_sources(resolved.sources, options.utc, STDOUT_FILENO);
  // One folder, as it is: written as it is read.
  if (resolved.sources.size() == 1 && !taplog::watches_root(options) && !pattern && !options.json) {
    return taplog::run(options, resolved.sources.front().folder, STDOUT_FILENO);
  }
  return taplog::run_merged(options, resolved.sources, pattern.get(), STDOUT_FILENO);
}
