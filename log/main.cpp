// tapline-log: the stream kept in a tapline-writer folder, whole or by the time it arrived, with
// the times if asked, and followed as it grows.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "clock.hpp"
#include "options.hpp"
#include "reader.hpp"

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
  struct stat info {};
  const bool is_folder = stat(parsed.options.source.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  // Ends at once on these, whatever it is doing, even when started with them ignored; a reader
  // that went away ends it too.
  for (const int signal_number : {SIGINT, SIGTERM, SIGPIPE}) std::signal(signal_number, SIG_DFL);
  return taplog::run(parsed.options, taplog::folder_of(parsed.options.source, is_folder),
                     STDOUT_FILENO);
}
