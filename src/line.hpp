// The line a tapline drains its port over. Mostly a serial line: the device opened by name, the
// locks that let taplines share it and keep other programs off it, its one rate, and the
// driver's latency. Or a Modbus TCP gateway in front of the controller's bus (gateway.hpp): a
// connection of its own, and a claim on the port that other taplines on this machine respect.
//
// Every lock is held on a descriptor of the device itself, so whoever may open the device may
// take part, nothing lives outside it, and every path to the device (symbolic links,
// /dev/serial/by-id/...) finds the same locks: the kernel keys them on the device's inode. They
// go with the descriptor, however the process ends: nothing goes stale.
#pragma once

#include <modbus.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "gateway.hpp"
#include "status.hpp"

namespace tapline {

// Open-file-description locks on single bytes of the device, each locked on its own. They
// belong to the descriptor, not to the process.
inline constexpr off_t turn_byte = 0;  // held for a whole pass on the line
inline constexpr off_t gate_byte = 1;  // held while waiting for the turn: see take_turn()
inline constexpr off_t claim_byte(int port) {
  return 2 + port;  // held for as long as the port is drained
}

// A descriptor of the device that carries tapline's locks on it. Opening it changes none of the
// line's settings.
class DeviceLocks {
 public:
  DeviceLocks() = default;
  // Opens the device; check is_open(), errno says why not.
  explicit DeviceLocks(const std::string& path);
  DeviceLocks(DeviceLocks&& other) noexcept;
  DeviceLocks& operator=(DeviceLocks&& other) noexcept;
  DeviceLocks(const DeviceLocks&) = delete;
  DeviceLocks& operator=(const DeviceLocks&) = delete;
  ~DeviceLocks();

  bool is_open() const { return fd_ != -1; }
  int fd() const { return fd_; }

  // The serial-lock convention: a program that wants the device to itself takes an exclusive
  // flock(2) on it. tapline takes a shared one, which other taplines' do not hinder and which
  // keeps such a program off. False with errno EWOULDBLOCK if another program holds it.
  bool share() const;

  // Claims the port without waiting. False with errno EAGAIN if another tapline drains it.
  bool claim_port(int port) const;
  // Whether another tapline drains the port now.
  bool claimed_elsewhere(int port) const;

  // Waits for this tapline's turn on the line; end_turn() gives it back. Waiting taplines are
  // served in turn: one that just ended its turn cannot take the next one ahead of a waiter.
  // Without a device (a gateway, which queues each connection's requests itself) there are no
  // turns, and both return at once.
  void take_turn() const;
  void end_turn() const;

 private:
  int fd_ = -1;
};

// Holds the turn for the scope.
class Turn {
 public:
  explicit Turn(const DeviceLocks& locks) : locks_(locks) { locks_.take_turn(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { locks_.end_turn(); }

 private:
  const DeviceLocks& locks_;
};

// How long a gateway may take to answer a request. A gateway waits for the controller for its
// own serial timeout (often 1 s) before it answers 0x0B: waiting less would take a slow reply
// for a lost one. A stop signal lets the exchange under way finish, and this leaves room for
// that within the 3-second bound.
inline constexpr double gateway_response_timeout = 1.5;
// How long connecting to a gateway may take: a second SYN goes out after 1 s.
inline constexpr double gateway_connect_timeout = 3.0;

struct Link {
  modbus_t* ctx = nullptr;  // connected while the line is open
  LineName name;
  PortRegisters registers;
  DeviceLocks device;              // serial: open with the line, the device shared, port claimed
  std::optional<Gateway> gateway;  // set when the line is a gateway
  GatewayClaim claim;              // gateway: held with the connection
  double last_heard = 0;           // gateway: CLOCK_MONOTONIC seconds of its last reply, or of
                                   // the connection, whichever came later
  // Called when a signal interrupts a wait of the line's own (connecting to a gateway); it may
  // end the process.
  std::function<void()> on_signal;
};

// The library's context for the plan's line: RTU on the serial device at the plan's rate, 8N2,
// or TCP to the gateway with its response timeout; unit 1, and the library's own recovery off
// (tapline recovers the line itself, between exchanges: the library's link recovery retries a
// write on a lost line for ever, and re-opens the line inside a call). Nothing if the library
// refused it; the library may have said why.
modbus_t* new_context(const StartPlan& plan);

enum class Opened {
  ready,           // connected, the device shared and the port claimed
  cannot_open,     // the device cannot be opened or set up, the gateway not reached: error
  unknown_host,    // the gateway's name does not resolve: lookup_error
  held_elsewhere,  // another program holds the device for itself
  port_taken,      // another tapline drains the port on this line (through this gateway)
  other_rate,      // the tapline on the other port runs the line at rate_in_use
  lock_failed,     // the device refused a lock: error
  moved,           // the path came to lead to another device while it was opened: try again
};

struct OpenResult {
  Opened outcome = Opened::cannot_open;
  int error = 0;                  // errno for cannot_open and lock_failed
  long rate_in_use = 0;           // for other_rate
  dev_t line = 0;                 // the device's numbers, once it was opened
  int lookup_error = 0;           // getaddrinfo's code for unknown_host
  std::string gateway_address{};  // the gateway's address tried last: port_taken, cannot_open
  // Every address the gateway's name resolved to. A port is claimed by address, so another
  // tapline that names the same gateway by another of them is not known to drain it too.
  std::vector<std::string> gateway_addresses{};
};

enum class Opening { first, again };

// Opens the line by name: the device shared, the port claimed, (the first time) the rate
// checked against the other port's tapline, then connected and switched to low latency. Claims
// come before connecting, since connecting sets the line's rate under a tapline already there.
// A gateway: its name resolved, and for each of its addresses in turn, the port claimed for
// that address and a connection made. On anything but ready, nothing is left open.
OpenResult open_line(Link& link, Opening opening);

bool line_open(const Link& link);
// After the line was lost: the descriptors are useless (a hung-up pty stays hung up, a reset
// connection stays reset), and the port is not drained meanwhile, so its claim goes too.
void close_line(Link& link);

}  // namespace tapline
