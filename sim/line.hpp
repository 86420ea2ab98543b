// The controller's end of the line: a pseudo-terminal or a serial device (internal to tapsim).
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "controller.hpp"

namespace tapsim::detail {

struct Pty {
  int master = -1;
  int own_slave = -1;  // held open so the master never sees a hang-up while no client is there
  std::string slave_path;
};

// A new pty pair, both ends non-blocking and close-on-exec; the slave starts raw at 19200 8N2.
// Throws std::system_error.
Pty open_pty();
void close_pty(Pty& pty);

// Opens and configures a serial device raw at baud with 8N2. Throws std::invalid_argument for a
// device that cannot be opened or configured, or a rate the host does not know.
int open_device(const std::string& path, int baud);

// What the client has set on the line (on a pty master, Linux reports the slave's termios).
std::optional<LineSettings> read_line_settings(int fd);

// Makes link a symbolic link to target, replacing what is there in one rename().
void point_link(const std::string& link, const std::string& target);
void remove_link(const std::string& link);  // only if it is a symbolic link

// CLOCK_MONOTONIC arithmetic.
timespec monotonic_now();
timespec add_seconds(timespec base, double seconds);
double to_seconds(timespec time);
bool reached(timespec deadline, timespec now);

}  // namespace tapsim::detail
