// tapsim: a simulated Modbus RTU controller for tapline (registers.hpp has the model).
//
// It serves Modbus RTU itself, with its own framing and CRC, independent of libmodbus, on the
// master side of a pseudo-terminal (or on a serial device), from a thread of its own.
//
// Behaviour worth knowing:
// - The pty (or device) and the link are set up by the constructor, so device_path() is valid
//   at once; start() starts serving. Constructor failures throw std::system_error or
//   OptionError.
// - A reply's data is taken from the buffer when the reply goes out (after the pacing delay),
//   and the accounting is updated then, so account() never counts a reply not yet sent. Each
//   fault kind's row (faults.hpp) says what becomes of the data.
// - Over a pseudo-terminal, Linux forces 8 data bits and no parity into the termios (the pty
//   driver clears PARENB and sets CS8), so line_settings() shows the client's baud rate and stop
//   bits but always 8 data bits and parity 'N'.
// - With Options::device, the wire time is real: replies are delayed only by the 3.5-character
//   silence and the turnaround; hang-up faults cannot pull a real adapter and act as no_reply.
// - Requests are served one at a time. A reply's delay runs from when the simulator read the
//   request, so requests that queued in the pty behind a 'late' reply are read after it and each
//   is answered a full paced delay later (as on a real line, where the late reply holds the wire).
// - A hang-up flushes whatever the client has not yet read, so hangup_after_reply waits until the
//   client has read the reply (if the client's next request is already there it goes unanswered).
//
// Over Modbus TCP (Options::tcp), it plays a gateway with the controller on its bus instead
// (gateway.hpp): the same registers, feeds, faults and trace, served to any number of client
// connections whose requests queue for the one bus. The trace then shows the bus as the
// controller sees it (RTU frames, CRC included) and, as the reply, the RTU form of what the
// gateway sent back, with events for the connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults.hpp"
#include "frames.hpp"
#include "pacing.hpp"
#include "registers.hpp"
#include "trace.hpp"

namespace tapsim {

struct Options {
  std::string device;       // serve an existing serial device instead of a new pty
  int device_baud = 19200;  // line speed for device (8N2)
  // Symbolic link kept pointing at the pty, also across hang-ups; removed on stop. A device
  // keeps its own name: the link is for a pty only and not made with a device.
  std::string link;
  bool pace = true;  // delay replies by the real wire time
  double turnaround_ms = 1.0;
  std::size_t buffer_limit = 4096;  // per port
  std::vector<RandomFault> random_faults;
  std::uint64_t seed = 1;
  std::vector<ScheduledFault> schedule;
  // A 'late' reply goes out this long after its request (after libmodbus gave up: 0.5 s
  // timeout + 0.5 s wait + flush).
  std::chrono::milliseconds late_delay{1200};
  // How long the device is gone after a hang-up before the new pty appears behind `link`; over
  // TCP, how long a restarted gateway does not listen.
  std::chrono::milliseconds hangup_outage{0};
  // Serve Modbus TCP as a gateway in front of the controller's bus, listening on this loopback
  // "ADDR:PORT" ("127.0.0.1:1502", "[::1]:0"; port 0: a free one), instead of a line. The bus
  // runs at device_baud, 8N2.
  std::string tcp;
  double gateway_delay_ms = 0;  // the gateway's own time for each request, besides the bus's
  // How long the gateway waits on the bus for a reply before it answers exception 0x0B.
  std::chrono::milliseconds gateway_timeout{1000};
  std::string trace_path;      // optional trace file, one line a frame
  bool keep_trace = true;      // keep the trace in memory for trace()
  bool keep_delivered = true;  // keep PortAccount::delivered (the bytes themselves)
};

// An option the controller cannot act on: which one, and what is wrong with it ("<value>:
// <problem>"). what() reads "<option> <detail>".
class OptionError : public std::invalid_argument {
 public:
  enum class Option { device, baud, link, trace, tcp, fault };
  OptionError(Option option, const std::string& detail);
  Option option() const { return option_; }
  const std::string& detail() const { return detail_; }

 private:
  Option option_;
  std::string detail_;
};

class Controller {  // owns the line and a serving thread
 public:
  explicit Controller(Options options);
  ~Controller();  // stop()
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Where clients reach it: the current slave path (/dev/pts/N), which changes after a hang-up;
  // over TCP "tcp://ADDR:PORT" with the port listened on.
  std::string device_path() const;
  std::uint16_t tcp_port() const;  // the port listened on; 0 unless over TCP
  void start();
  void stop();  // idempotent; ends the feeders too and removes the link
  void feed(int port, std::span<const std::uint8_t> bytes);  // arrivals (thread-safe)
  // Background feeder thread reading fd until EOF (fd is not closed here). 0: as fast as read.
  void feed_from(int port, int fd, double bytes_per_second);
  void set_count_override(int port, std::optional<std::uint16_t> value);  // test-only
  PortAccount account(int port) const;
  std::optional<LineSettings> line_settings() const;  // what the client had set at the last request
  std::vector<TraceEntry> trace() const;              // empty unless Options::keep_trace

  bool feeds_finished() const;  // every feed_from has reached end of file (true if none)
  bool idle() const;            // no request is being answered right now
  unsigned hangups() const;     // hang-ups done so far

  // Over TCP: restarts the gateway as the restart fault does, at once, also in the middle of an
  // exchange (that request is not answered; the controller keeps its bytes). Thread-safe; no
  // effect on a line.
  void restart_gateway();
  unsigned restarts() const;        // gateway restarts done so far (completed or under way)
  std::size_t connections() const;  // client connections open now

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tapsim
