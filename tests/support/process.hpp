// Running the built binaries as real processes from tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Finished {
  std::string out;
  std::string err;
  int wait_status = 0;  // as from waitpid

  bool exited() const;
  int exit_code() const;    // meaningful when exited()
  int term_signal() const;  // 0 unless killed by a signal
};

// Runs argv[0] with the given arguments, stdin from /dev/null, and collects both streams.
// Kills the process and fails the calling test if it outlives the timeout.
Finished run(const std::vector<std::string>& argv,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A process that runs while the test goes on. Its stdout goes to out_fd (not closed here),
// or to a pipe that the test reads through stdout_pipe() when out_fd is -1. Its stderr is
// collected to a temporary file. The destructor kills and reaps it if still running.
// The first line written on the descriptor (a child's stdout pipe), without its newline; what
// came within the timeout if no whole line did.
std::string first_line(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

class Child {
 public:
  Child(const std::vector<std::string>& argv, int out_fd);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdout_pipe() const { return pipe_read_; }  // -1 unless stdout goes to a pipe
  void signal(int signal_number) const;
  // The wait status, or nothing if the process still runs after the timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int pipe_read_ = -1;
  std::string stderr_path_;
  bool reaped_ = false;
};

}  // namespace testsupport
