// Preloaded into a program under test: moves its wall clock (CLOCK_REALTIME, and time()) by
// $TAPLINE_TEST_CLOCK_SHIFT seconds, e.g. past 2038, or by the seconds a file says. On a 32-bit
// system the program's 64-bit entries (__clock_gettime64, __time64) are moved; its 32-bit ones
// fail with EOVERFLOW once the moved time does not fit them, as the C library's do past 2038, so
// a program that reads a 32-bit clock shows it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

// The shift in seconds: $TAPLINE_TEST_CLOCK_SHIFT_FILE's number, read at every call so that a
// test can step the clock while the program runs, else $TAPLINE_TEST_CLOCK_SHIFT's.
std::int64_t shift() {
  static const char* const file = std::getenv("TAPLINE_TEST_CLOCK_SHIFT_FILE");
  if (file != nullptr) {
    const int saved = errno;  // the program's, as the real clock leaves it
    std::int64_t seconds = 0;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd != -1) {
      char text[32];
      const ssize_t n = read(fd, text, sizeof text - 1);
      close(fd);
      if (n > 0) {
        text[n] = '\0';
        seconds = std::strtoll(text, nullptr, 10);
      }
    }
    errno = saved;
    return seconds;
  }
  static const std::int64_t seconds = [] {
    const char* text = std::getenv("TAPLINE_TEST_CLOCK_SHIFT");
    return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
  }();
  return seconds;
}

bool is_wall(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

using ClockGettime = int (*)(clockid_t, timespec*);

// The C library's entry for this build's timespec: 64-bit time_t on every system, with the
// project's _TIME_BITS=64.
int real_clock_gettime(clockid_t clock, timespec* now) {
#if __TIMESIZE == 32
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "__clock_gettime64"));
#else
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
#endif
  return real(clock, now);
}

}  // namespace

// Named as <time.h> names them for this build: __clock_gettime64 and __time64 on a 32-bit system.
extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
  const int result = real_clock_gettime(clock, now);
  if (result == 0 && is_wall(clock)) now->tv_sec += shift();
  return result;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

#if __TIMESIZE == 32
// The 32-bit entries a program built without _TIME_BITS=64 calls.
namespace {
struct Timespec32 {
  std::int32_t tv_sec;
  std::int32_t tv_nsec;
};
bool fits_32(std::int64_t seconds) {
  return seconds >= INT32_MIN && seconds <= INT32_MAX;
}
}  // namespace

extern "C" int clock_gettime_32(clockid_t clock, Timespec32* out) __asm__("clock_gettime");
extern "C" int clock_gettime_32(clockid_t clock, Timespec32* out) {
  timespec now{};
  if (clock_gettime(clock, &now) == -1) return -1;
  if (!fits_32(now.tv_sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  *out = {static_cast<std::int32_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
  return 0;
}

extern "C" std::int32_t time_32(std::int32_t* out) __asm__("time");
extern "C" std::int32_t time_32(std::int32_t* out) {
  const time_t now = time(nullptr);
  if (!fits_32(now)) {
    errno = EOVERFLOW;
    return -1;
  }
  if (out != nullptr) *out = static_cast<std::int32_t>(now);
  return static_cast<std::int32_t>(now);
}
#endif
