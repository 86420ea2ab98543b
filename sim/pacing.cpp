#include "pacing.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace tapsim {
namespace {

constexpr double spin_seconds = 150e-6;  // the end of a wait is spun, not slept

int bits_per_character(const LineSettings& line) {
  return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
}

}  // namespace

double wire_seconds(std::size_t characters, const LineSettings& line) {
  return static_cast<double>(characters) * bits_per_character(line) / line.baud;
}

double silence_seconds(const LineSettings& line) {
  if (line.baud > 19200) return 0.00175;
  return 3.5 * bits_per_character(line) / line.baud;
}

double reply_delay_seconds(std::size_t request_chars, std::size_t reply_chars,
                           const LineSettings& line, double turnaround_ms) {
  return wire_seconds(request_chars, line) + silence_seconds(line) + turnaround_ms / 1000.0 +
         wire_seconds(reply_chars, line);
}

double reply_wait_seconds(const Pace& pace, const LineSettings& line, std::size_t request_chars,
                          std::size_t reply_chars, bool held) {
  if (held) return static_cast<double>(pace.late_delay.count()) / 1000.0;
  if (!pace.paced) return 0;
  if (pace.real_line) return silence_seconds(line) + pace.turnaround_ms / 1e3;
  return reply_delay_seconds(request_chars, reply_chars, line, pace.turnaround_ms);
}

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec add_seconds(timespec base, double seconds) {
  const double whole = std::floor(seconds);
  auto nanoseconds = base.tv_nsec + static_cast<long>((seconds - whole) * 1e9);
  base.tv_sec += static_cast<time_t>(whole);
  while (nanoseconds >= 1'000'000'000L) {
    nanoseconds -= 1'000'000'000L;
    ++base.tv_sec;
  }
  while (nanoseconds < 0) {
    nanoseconds += 1'000'000'000L;
    --base.tv_sec;
  }
  base.tv_nsec = nanoseconds;
  return base;
}

double to_seconds(timespec time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

bool reached(timespec deadline, timespec now) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

Waiter::Waiter() : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (stop_fd_ == -1) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Waiter::~Waiter() {
  close(stop_fd_);
}

void Waiter::stop() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) == -1) {
    // The eventfd cannot be full after one write; nothing to do.
  }
}

bool Waiter::wait_until(timespec deadline, bool spin_the_end) const {
  for (;;) {
    if (stopping()) return false;
    const timespec now = monotonic_now();
    if (reached(deadline, now)) return true;
    const double left = to_seconds(deadline) - to_seconds(now);
    if (left > 0.002) {
      // poll in whole milliseconds, not ppoll: glibc 2.36's fortified ppoll hands a 64-bit
      // time_t's timespec to the 32-bit system call, and its waits come back at once.
      const double timeout_ms = std::min((left - 0.001) * 1000, double{INT_MAX});
      pollfd stop_poll{stop_fd_, POLLIN, 0};
      if (poll(&stop_poll, 1, static_cast<int>(timeout_ms)) > 0) return false;
      continue;
    }
    // Waking from a sleep takes tens of microseconds; sleep to just short of the deadline and
    // spin the rest, so that the reply goes out on time rather than late by that much.
    const timespec wake_at = spin_the_end ? add_seconds(deadline, -spin_seconds) : deadline;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_at, nullptr) == EINTR) {
    }
    while (!reached(deadline, monotonic_now())) {
    }
    return !stopping();
  }
}

bool Waiter::wait_for(double seconds, bool spin_the_end) const {
  return wait_until(add_seconds(monotonic_now(), seconds), spin_the_end);
}

}  // namespace tapsim
