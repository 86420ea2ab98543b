// Taplines that share one serial line take turns on it, and each controller port is drained by
// one of them only. Both rest on open-file-description locks on a lock file named after the
// device's numbers, so every path to the device (symlinks, /dev/serial/by-id/...) finds the same
// file, and the kernel drops a dead process's locks with its descriptors: nothing goes stale.
#pragma once

#include <sys/types.h>

#include <string>

namespace tapline {

// The lock file's bytes, each locked on its own.
inline constexpr off_t turn_byte = 0;  // held for a whole pass on the line
inline constexpr off_t gate_byte = 1;  // held while waiting for the turn: see take_turn()
inline constexpr off_t claim_byte(int port) {
  return 2 + port;  // held for as long as the port is drained
}

// Where lock files live: world-writable and sticky on Debian, so any user who may open the
// serial device may also take part in its turns.
std::string lock_path(dev_t line);

// The lock file of one line, open for as long as tapline uses that line.
class LineLock {
 public:
  LineLock() = default;
  // Opens (creating it if needed) the lock file of the line; check is_open(), errno says why not.
  explicit LineLock(dev_t line);
  LineLock(LineLock&& other) noexcept;
  LineLock& operator=(LineLock&& other) noexcept;
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;
  ~LineLock();

  bool is_open() const { return fd_ != -1; }
  dev_t line() const { return line_; }

  // Claims the port without waiting. False with errno EAGAIN if another tapline drains it.
  bool claim_port(int port) const;
  // Whether another tapline drains the port now.
  bool claimed_elsewhere(int port) const;

  // Waits for this tapline's turn on the line; end_turn() gives it back. Waiting taplines are
  // served in turn: one that just ended its turn cannot take the next one ahead of a waiter.
  void take_turn() const;
  void end_turn() const;

 private:
  int fd_ = -1;
  dev_t line_ = 0;
};

// Holds the turn for the scope.
class Turn {
 public:
  explicit Turn(const LineLock& lock) : lock_(lock) { lock_.take_turn(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { lock_.end_turn(); }

 private:
  const LineLock& lock_;
};

}  // namespace tapline
