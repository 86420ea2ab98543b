// What tapline has done so far, and the one line it writes about it when asked (SIGUSR1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tapline {

struct Stats {
  std::uint64_t bytes_written = 0;      // reached the output, flushed
  std::uint64_t passes = 0;             // turns on the line: a count read and its data read
  std::uint64_t no_reply = 0;           // reads the controller did not answer in time
  std::uint64_t bad_reply = 0;          // reads answered with a corrupt or unexpected reply
  std::uint64_t gateway_exception = 0;  // reads a gateway answered with 0x0B or 0x0A: the
                                        // controller behind it did not answer, or is not reached
  std::uint64_t reopened = 0;           // times the line was lost and opened again
  double last_good_reply = -1;          // CLOCK_MONOTONIC seconds; negative: none yet
  bool answering = false;               // the latest read got a good reply
  bool gateway_answering = false;       // the latest read got an answer of any kind from a gateway
  double output_blocked = 0;            // seconds spent writing passes out; kept only for metrics
};

struct LineName {
  std::string_view device;
  int port = 0;
  long baud = 0;
  bool via_gateway = false;  // device is a Modbus TCP gateway; baud has no effect
};

// One line, newline included; now is CLOCK_MONOTONIC seconds.
std::string status_line(const LineName& line, const Stats& stats, double now);

}  // namespace tapline
