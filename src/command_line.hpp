// What tapline's arguments ask for, decided without touching the line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tapline {

// Holding register addresses of one controller port.
struct PortRegisters {
  int count = 0;       // bytes waiting
  int first_data = 0;  // the waiting bytes, two per register
};

enum class Verdict {
  show_usage,  // too few arguments
  bad_baud,    // exactly three arguments and the third is not an accepted rate
  bad_port,    // instport starts with neither '0' nor '1'
  bad_target,  // port starts with tcp:// but is not tcp://HOST[:PORT]
  run,
};

// A Modbus TCP gateway in front of the controller's bus: port given as tcp://HOST[:PORT].
struct Gateway {
  std::string host;     // a name or an address; an IPv6 address without its brackets
  std::string service;  // the TCP port, in digits
};

inline constexpr const char* gateway_prefix = "tcp://";
inline constexpr const char* default_gateway_port = "502";

struct StartPlan {
  Verdict verdict = Verdict::show_usage;
  std::string device;              // as given: a serial device passed to the library unchanged,
                                   // or a gateway target, also the name in messages and metrics
  std::optional<Gateway> gateway;  // set for a well-formed tcp:// target
  long baud = 19200;               // for bad_baud: the rejected value, as converted
  int port = 0;                    // valid only for run
  PortRegisters registers;         // valid only for run
};

// args is the whole argument vector, program name included.
StartPlan plan_start(std::span<const char* const> args);

// What goes to standard output for show_usage, bad_baud, bad_port and bad_target.
std::string usage_text(std::string_view library_version, std::string_view build_date,
                       std::string_view build_time);
std::string bad_baud_text(long baud);
std::string bad_port_text();
std::string bad_target_text();

// What the device name leads to on this machine, as a check finds it.
enum class DeviceKind {
  not_looked_at,  // a gateway, or not looked for
  missing,        // nothing yet: an adapter plugged in later, which a start tries again for
  device,         // a character device: a serial line, or something a start will say is not one
  regular_file,
  folder,
  other,  // a FIFO, a socket, a block device
};

// For a run that only checks its arguments (the service's launcher, before any byte can reach its
// log): which argument would stop tapline at start-up, and why; an empty why if none would.
// context_made: the library made a context for the device, as start-up does. Beyond what stops
// start-up, it refuses what cannot be meant and would only fail at every start, for ever: a
// device name that is a mistyped gateway address (tcp:/HOST, TCP://HOST), and one that leads to
// a regular file, a folder or anything else that is not a device.
struct Refusal {
  int argument = 0;  // 1 port, 2 instport, 3 baudrate; 0 the command line as a whole
  std::string name;  // the argument's name in the usage text
  std::string why;   // "" when nothing is refused
};
Refusal refusal(const StartPlan& plan, bool context_made,
                DeviceKind kind = DeviceKind::not_looked_at);

}  // namespace tapline
