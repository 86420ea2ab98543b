// Preloaded into a program under test: its syncfs() and fdatasync() fail with EIO, as when the
// disk's writeback failed, while the number in the file that $TAPLINE_TEST_SYNC_FAILURES_FILE
// names is above 0; each failure takes one off it. The file is read at every call, so that a
// test sets failures going while the program runs and sees how many are left.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// True if this call is to fail, one taken off the number in the file. The number is rewritten in
// place at a fixed width, so that a reader never finds the file empty.
bool take_failure() {
  static const char* const file = std::getenv("TAPLINE_TEST_SYNC_FAILURES_FILE");
  if (file == nullptr) return false;
  const int saved = errno;  // the program's, as the real call leaves it when it succeeds
  bool fail = false;
  const int fd = open(file, O_RDWR | O_CLOEXEC);
  if (fd != -1) {
    char text[32];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n > 0) {
      text[n] = '\0';
      const long left = std::strtol(text, nullptr, 10);
      if (left > 0) {
        const int size = std::snprintf(text, sizeof text, "%10ld\n", left - 1);
        fail =
            pwrite(fd, text, static_cast<std::size_t>(size), 0) == size && ftruncate(fd, size) == 0;
      }
    }
    close(fd);
  }
  errno = saved;
  return fail;
}

template <typename Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc names it __fildes
extern "C" int fdatasync(int fd) {
  if (take_failure()) {
    errno = EIO;
    return -1;
  }
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

extern "C" int syncfs(int fd) {
  if (take_failure()) {
    errno = EIO;
    return -1;
  }
  static const auto real = next<int (*)(int)>("syncfs");
  return real(fd);
}
