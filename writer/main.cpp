// tapline-writer: writes standard input into rotated, compressed log files in a folder, and
// loses nothing on a full disk, a power cut (beyond --sync seconds) or a stop.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report.hpp"
#include "settings.hpp"
#include "writer.hpp"

namespace {

constexpr int bad_settings = 78;  // EX_CONFIG, as the service's launcher has always used

}  // namespace

int main(int argc, char** argv) {
  const tapwriter::Parsed parsed = tapwriter::parse_command_line(argc, argv);
  switch (parsed.action) {
    case tapwriter::Parsed::Action::help:
      std::fputs(parsed.message.c_str(), stdout);
      return 0;
    case tapwriter::Parsed::Action::refuse:
      tapwriter::tell(parsed.message);
      return bad_settings;
    case tapwriter::Parsed::Action::check:
      return 0;
    case tapwriter::Parsed::Action::run:
      break;
  }
  tapwriter::Settings settings = parsed.settings;
  // Tests move the clock (e.g. to just before midnight) without waiting for it.
  if (const char* offset = std::getenv("TAPLINE_WRITER_CLOCK_OFFSET")) {
    settings.clock_offset = std::strtol(offset, nullptr, 10);
  }

  // The stop and status signals are tapline's: under systemd they reach the whole unit. The
  // writer ends when the pipe ends, after tapline's last bytes.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    std::signal(signal_number, SIG_IGN);
  }
  return tapwriter::run(settings, STDIN_FILENO);
}
