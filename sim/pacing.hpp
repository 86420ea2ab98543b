// Timing: the line's settings, how long characters take on the wire, how long a reply waits,
// and a waiter precise to some microseconds that stop() can cut short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>

namespace tapsim {

struct LineSettings {
  unsigned baud;
  int data_bits;
  char parity;  // 'N','E','O'
  int stop_bits;
};

constexpr LineSettings line_settings_8n2(unsigned baud) {
  return {baud, 8, 'N', 2};
}

double wire_seconds(std::size_t characters, const LineSettings& line);  // chars * bits / baud
// The 3.5-character silence before a reply: fixed at 1.75 ms above 19200 baud.
double silence_seconds(const LineSettings& line);
// What a paced pty controller waits between a request's arrival and its reply's going out:
// wire(request) + silence + turnaround + wire(reply).
double reply_delay_seconds(std::size_t request_chars, std::size_t reply_chars,
                           const LineSettings& line, double turnaround_ms);

struct Pace {
  bool paced = true;       // false: answer at once
  bool real_line = false;  // a serial device, where the wire time passes by itself
  double turnaround_ms = 1.0;
  std::chrono::milliseconds late_delay{1200};  // for a reply held back on purpose
};

// How long after its request arrived a reply goes out. On a pty the wire time is simulated;
// on a real line only the silence and the turnaround are. A held reply waits late_delay,
// paced or not.
double reply_wait_seconds(const Pace& pace, const LineSettings& line, std::size_t request_chars,
                          std::size_t reply_chars, bool held);

// CLOCK_MONOTONIC arithmetic.
timespec monotonic_now();
timespec add_seconds(timespec base, double seconds);
double to_seconds(timespec time);
bool reached(timespec deadline, timespec now);

// Waits that stop() ends early, from any thread. The descriptor it owns becomes readable on
// stop(), for polls that should end then too.
class Waiter {
 public:
  Waiter();  // throws std::system_error
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  int stop_fd() const { return stop_fd_; }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void stop();

  // Sleeps until the CLOCK_MONOTONIC deadline; false if stop() came first. Long waits poll
  // the stop descriptor; the last 2 ms are an absolute clock_nanosleep (with the caller's
  // timer slack) and, when spin_the_end, a spin over the last 150 us.
  bool wait_until(timespec deadline, bool spin_the_end = true) const;
  bool wait_for(double seconds, bool spin_the_end = true) const;

 private:
  int stop_fd_ = -1;  // eventfd
  std::atomic<bool> stopping_{false};
};

}  // namespace tapsim
