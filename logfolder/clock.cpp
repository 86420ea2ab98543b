#include "clock.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace logfolder {

// A 32-bit time_t ends in January 2038: the build asks for 64 bits (_TIME_BITS=64), and a
// platform that cannot give them must not build a writer that would name its parts 1901.
static_assert(sizeof(std::time_t) >= 8, "tapline needs a 64-bit time_t (glibc 2.34 or later)");

std::int64_t wall_clock_micros() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) == -1) {
    throw std::system_error(errno, std::generic_category(), "clock_gettime(CLOCK_REALTIME)");
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace logfolder
