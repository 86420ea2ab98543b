// The controller's end of the line: a pseudo-terminal (or a serial device), and the symbolic
// link that leads clients to it across hang-ups. Used by the serving thread alone once set up.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "pacing.hpp"

namespace tapsim {

bool known_rate(int baud);  // a line speed the host can set

class Line {
 public:
  // A new pty pair, raw at 19200 8N2; or with `device` that serial device, raw at `baud` (a
  // known_rate) with 8N2. Throws std::invalid_argument for a device that cannot be opened or
  // set up (the message names it), std::system_error if no pty can be had.
  Line(const std::string& device, int baud);
  // Makes `link` a symbolic link to the pty, kept pointing at it across hang-ups and removed
  // with the line. Throws std::invalid_argument (naming the link) if something else is there
  // or it cannot be made.
  void keep_link(const std::string& link);
  ~Line();  // closes the line and removes the link
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  int fd() const { return pty_.master; }
  bool on_device() const { return on_device_; }
  const std::string& path() const { return pty_.slave_path; }

  // What the client has set on the line (on a pty master, Linux reports the slave's termios).
  std::optional<LineSettings> settings() const;

  // Writes all of bytes, waiting up to half a second for a client that does not read; ends
  // early when stop_fd becomes readable. Returns how much went out; `error` says why not all.
  std::size_t write(std::span<const std::uint8_t> bytes, int stop_fd, std::string& error) const;

  // After a reply that is to be followed by a hang-up: the hang-up flushes what the client has
  // not read yet, so wait until it has read the reply (or sent its next request), watching the
  // slave's input queue closely so as to hang up before the client's next request if we can.
  // Returns what was seen, for the trace ("" if stopped); `left_unread` is set when the reply
  // still waited in the client's queue when the wait gave up, for the hang-up to flush.
  std::string wait_until_read(const Waiter& waiter, bool& left_unread) const;

  // As when the adapter is pulled out: a new pty takes over and the old one is closed, so the
  // client's descriptor reads end-of-file and fails writes and tcflush with EIO. `taking_over`
  // runs in between with the new path. Throws std::system_error if no new pty can be opened.
  void hang_up(const std::function<void(const std::string& path)>& taking_over);

  // The link, if any: pointed at path in one rename(), or taken away.
  void point_link(const std::string& path) const;  // throws std::system_error
  void remove_link() const;

 private:
  struct Pty {
    int master = -1;
    int own_slave = -1;  // held open so the master never sees a hang-up while no client is there
    std::string slave_path;
  };
  static Pty open_pty();
  static void close_pty(Pty& pty);

  std::string link_;
  bool on_device_ = false;
  Pty pty_;  // on a device, master is the device and own_slave is -1
};

}  // namespace tapsim
