// tapline-writer: writes standard input into rotated, compressed log files in a folder, and
// loses nothing on a full disk, a power cut (beyond --sync seconds) or a stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "folder.hpp"
#include "hold.hpp"
#include "lock.hpp"
#include "report.hpp"
#include "settings.hpp"
#include "writer.hpp"

namespace {

constexpr int bad_settings = 78;  // EX_CONFIG, as the service's launcher has always used

// Why standard input cannot be the stream ("" if it can). Looked at before anything is opened,
// so that a closed one is not taken for the first descriptor the writer opens.
std::string input_problem() {
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) == -1) return "standard input is closed: give the stream on it";
  if (S_ISDIR(info.st_mode)) return "standard input is a folder: give the stream on it";
  return "";
}

// --check, which the service's launcher runs before the writer that stays: it holds nothing
// (that writer takes the folder next), but says if another writer holds it.
int check_hold(const std::string& folder) {
  const logfolder::Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return 0;  // to be made: nobody holds it
  const logfolder::Holder holder = logfolder::probe_folder(dir.get());
  if (!holder.held) return 0;
  tapwriter::tell(tapwriter::held_message(folder, holder.pid));
  return bad_settings;
}

}  // namespace

int main(int argc, char** argv) {
  const tapwriter::Parsed parsed =
      tapwriter::parse_command_line(argc, argv, TAPLINE_WRITER_VERSION);
  switch (parsed.action) {
    case tapwriter::Parsed::Action::help:
    case tapwriter::Parsed::Action::version:
      std::fputs(parsed.message.c_str(), stdout);
      return 0;
    case tapwriter::Parsed::Action::refuse:
      tapwriter::tell(parsed.message);
      return bad_settings;
    case tapwriter::Parsed::Action::check:
      return check_hold(parsed.settings.folder);
    case tapwriter::Parsed::Action::run:
      break;
  }
  if (const std::string problem = input_problem(); !problem.empty()) {
    tapwriter::tell(problem);
    return tapwriter::unreadable_input;
  }
  tapwriter::Settings settings = parsed.settings;
  if (settings.ready_fd >= 0 && fcntl(settings.ready_fd, F_SETFD, FD_CLOEXEC) == -1) {
    tapwriter::tell("--ready-fd " + std::to_string(settings.ready_fd) + ": not an open descriptor");
    return bad_settings;
  }
  // The stop and status signals are tapline's: under systemd they reach the whole unit. The
  // writer ends when the pipe ends, after tapline's last bytes.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    std::signal(signal_number, SIG_IGN);
  }
  return tapwriter::run(settings, STDIN_FILENO);
}
