/*
 * Starts programs with posix_spawn() and gathers what they write and how they end. Both ways in
 * share spawn(): run() holds the caller until both output streams close or time runs out, while a
 * Child keeps the pid so that the test can signal, wait and read in between. A Child's stderr goes
 * to a file rather than a pipe, so nobody has to drain it for the process to go on. Once
 * wait_for() has collected the status, reaped_ keeps signal() and the destructor off a pid that
 * the system may have given to another process.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The pointers borrow from argv, which must outlive the result and stay unchanged. The one extra
// slot stays null and ends the list, as posix_spawn() requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out(argv.size() + 1, nullptr);
  std::transform(argv.begin(), argv.end(), out.begin(),
                 [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  return out;
}

// argv[0] must be a path, as posix_spawn() does not search PATH. The caller keeps out_fd and
// err_fd and closes its own copies; the child's duplicates on 1 and 2 lose the close-on-exec flag
// and so survive the exec.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

  // The child starts with default signal dispositions and nothing blocked, whatever the test
  // runner set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn() returns its error number instead of setting errno, which throw_errno() reads.
    errno = rc;
    throw_errno("posix_spawn");
  }
  return pid;
}

// mkstemp() fills in the X's in place and creates the file, so the name stays taken after the
// close; the caller has to unlink it.
std::string temp_path(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd == -1) throw_errno("mkstemp");
  close(fd);
  return pattern;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool Finished::exited() const {
  return WIFEXITED(wait_status);
}
int Finished::exit_code() const {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}
int Finished::term_signal() const {
  return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (pipe2(out_pipe.data(), O_CLOEXEC) == -1 || pipe2(err_pipe.data(), O_CLOEXEC) == -1) {
    throw_errno("pipe2");
  }
  const pid_t pid = spawn(argv, out_pipe[1], err_pipe[1]);
  // The parent's write ends must go, or the reads below would never see end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);

  Finished result;
  // Both pipes are watched together: a child blocked on a full stderr pipe would never finish if
  // only stdout were being read.
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int open_streams = 2;
  bool timed_out = false;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) == -1 && errno != EINTR) {
      throw_errno("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll() skips negative descriptors, so a finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // The kill comes before the blocking waitpid(), and the exception only after it, so that a
  // timeout leaves no zombie behind.
  if (timed_out) kill(pid, SIGKILL);
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  waitpid(pid, &result.wait_status, 0);
  if (timed_out) throw std::runtime_error("process outlived its timeout: " + argv.front());
  return result;
}

// Reads a byte at a time, so that what follows the newline stays in the pipe for the next reader.
// End of file or a read error ends it early with what has come.
std::string first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

Child::Child(const std::vector<std::string>& argv, int out_fd)
    : stderr_path_(temp_path("child-err")) {
  const int err_fd = open(stderr_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (err_fd == -1) throw_errno("open stderr file");
  int child_out = out_fd;
  if (out_fd == -1) {
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) == -1) throw_errno("pipe2");
    pipe_read_ = fds[0];
    child_out = fds[1];
  }
  pid_ = spawn(argv, child_out, err_fd);
  close(err_fd);
  // Only the pipe made here is closed; with the write end still open in the test, stdout_pipe()
  // would never reach end of file.
  if (out_fd == -1) close(child_out);
}

Child::~Child() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (pipe_read_ >= 0) close(pipe_read_);
  unlink(stderr_path_.c_str());
}

void Child::signal(int signal_number) const {
  if (!reaped_) kill(pid_, signal_number);
}

// The status is checked before the deadline, so a zero timeout still makes one check. The result
// is the raw wait status: on Linux exit code 3 comes back as 0x300, to be taken apart with
// WEXITSTATUS.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t rc = waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::stderr_text() const {
  return slurp(stderr_path_);
}

}  // namespace testsupport
