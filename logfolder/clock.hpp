// The wall clock, as the writer stamps and names parts by it and the readers compare with it.
// Read here only, with clock_gettime on the build's 64-bit time_t: right past 2038 on 32-bit
// systems too, where libstdc++'s system_clock (armhf, Debian 12) still reads a 32-bit clock.
#pragma once

#include <cstdint>

namespace logfolder {

// Microseconds since the Unix epoch, UTC (CLOCK_REALTIME).
std::int64_t wall_clock_micros();

// The whole UTC second a time in microseconds falls in (earlier, for a time before 1970).
inline std::int64_t whole_seconds(std::int64_t micros) {
  return micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
}

}  // namespace logfolder
