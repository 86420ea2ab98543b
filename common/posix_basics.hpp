// Small pieces every program of the project needs around the system calls: clock readings in
// seconds, and writing a whole buffer to a descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

namespace tapline {

inline double seconds_on(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Unaffected by steps of the wall clock: for intervals and deadlines.
inline double monotonic_seconds() {
  return seconds_on(CLOCK_MONOTONIC);
}

// Writes all of content, again after a signal or a partial write. False with errno on failure.
inline bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no progress and no reason: do not spin on it
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tapline
