// Preloaded into a program under test: notes each fdatasync and fsync, with the time, the
// file it was for and that file's size (what the sync makes durable), in the file named by
// $SYNC_LOG, and then does it. $SYNC_DELAY_MS makes each one take that much longer, as on a slow SD
// card: a crash test's kills then find the program in the middle of its work, not between runs of
// it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

void slow_down() {
  const char* delay = std::getenv("SYNC_DELAY_MS");
  if (delay == nullptr) return;
  const long ms = std::strtol(delay, nullptr, 10);
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) == -1) {
  }
}

void note(const char* call, int fd) {
  slow_down();
  const char* log = std::getenv("SYNC_LOG");
  if (log == nullptr) return;
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
  if (length > 0) target[static_cast<std::size_t>(length)] = '\0';
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // beside the test's own `date +%s.%N`
  struct stat info {};
  const long long file_size = fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
  std::array<char, 4300> line{};
  const int size = std::snprintf(line.data(), line.size(), "%lld.%06ld %s %s %lld\n",
                                 static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, call,
                                 target.data(), file_size);
  const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out == -1) return;
  if (write(out, line.data(), static_cast<std::size_t>(size)) < 0) std::perror("sync log");
  close(out);
}

template <typename Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc names it __fildes
extern "C" int fdatasync(int fd) {
  note("fdatasync", fd);
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): as above
extern "C" int fsync(int fd) {
  note("fsync", fd);
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}
