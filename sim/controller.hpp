// tapsim: a simulated Modbus RTU controller for tapline.
//
// The controller is unit 1 and buffers the bytes arriving on its two serial ports. Port p's
// count register (0x0306 / 0x0406) holds the number of bytes waiting (saturating at 65535); its
// data registers (0x0307 / 0x0407 upward) hand them out, two a register, the earlier byte in the
// high-order half. A data read drops exactly the real bytes it returned and pads with zeros.
// It serves Modbus RTU itself, with its own framing and CRC, independent of libmodbus, on the
// master side of a pseudo-terminal (or on a serial device), from a thread of its own.
//
// Request handling, in order: a frame with a bad CRC or for a unit other than 1 gets no reply;
// a function other than 0x03 gets exception 0x01; a quantity of 0 or over 125 gets 0x03; a read
// at the count register of exactly one register is a count read; a read from the first data
// register of up to 64 registers is a data read, of 65 to 125 gets 0x03; anything else
// (another address, a read starting inside the data run, a count read of 2 or more registers)
// gets 0x02.
//
// Behaviour worth knowing:
// - The pty (or device) and the --link are set up by the constructor, so device_path() is
//   valid at once; start() starts serving. Constructor failures throw std::system_error or
//   std::invalid_argument.
// - A reply's data is taken from the buffer when the reply goes out (after the pacing delay),
//   and the accounting is updated then, so account() never counts a reply not yet sent.
// - Accounting of data replies by fault: none, duplicate (the first copy is a good reply, on
//   time) and hangup_after_reply count as delivered. no_reply, bad_crc, truncated,
//   wrong_byte_count, garbage, late and hangup drop the real bytes the reply would have carried
//   and count them in faulted_bytes (a real controller drops what it sent, even into the void).
//   exception carries no data, so it drops nothing.
// - Over a pseudo-terminal, Linux forces 8 data bits and no parity into the termios (the pty
//   driver clears PARENB and sets CS8), so line_settings() shows the client's baud rate and stop
//   bits but always 8 data bits and parity 'N'.
// - With Options::device, the wire time is real: replies are delayed only by the 3.5-character
//   silence and the turnaround; hang-up faults cannot pull a real adapter and act as no_reply.
// - Requests are served one at a time. A reply's delay runs from when the simulator read the
//   request, so requests that queued in the pty behind a 'late' reply are read after it and each
//   is answered a full paced delay later (as on a real line, where the late reply holds the wire).
// - A hang-up flushes whatever the client has not yet read, so hangup_after_reply waits until the
//   client has read the reply (the slave's input queue is watched closely, so the hang-up usually
//   comes before the client's next request; if that request is already there it goes unanswered).
// - Trace events ("evt"): "ignored: bad CRC", "ignored: unit N", "ignored: short frame", "hangup",
//   "device /dev/pts/N" (the new device is behind the link), "reply read; next request not yet
//   sent" / "...already sent" (before a hangup_after_reply's hang-up), feed and line errors.
// - Additions: Options::keep_trace / keep_delivered (the CLI turns both off so a long run does
//   not grow), PortAccount::arrived_bytes and delivered_bytes, Controller::feeds_finished() and
//   idle() (for --exit-when-drained), Controller::hangups(), and the pure helpers
//   silence_seconds, reply_delay_seconds, read_request, line_settings_8n2.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tapsim {

inline constexpr std::uint8_t unit_id = 1;
inline constexpr std::uint16_t count_register[2] = {0x0306, 0x0406};
inline constexpr std::uint16_t first_data_register[2] = {0x0307, 0x0407};
inline constexpr unsigned max_data_registers = 64;   // the controller's promise
inline constexpr unsigned max_read_registers = 125;  // Modbus limit for function 0x03

enum class Fault {
  none,
  no_reply,
  bad_crc,
  exception,
  truncated,
  wrong_byte_count,
  garbage,
  late,
  duplicate,
  hangup,
  hangup_after_reply
};
// "no-reply", "bad-crc", "exception", "truncated", "wrong-byte-count", "garbage", "late",
// "duplicate", "hangup", "hangup-after-reply" (and "none" for Fault::none).
std::optional<Fault> fault_from_name(std::string_view name);
std::string_view fault_name(Fault fault);

enum class Target { any, count, data };  // which replies a scheduled fault counts

// Requests that get a reply are counted per (port, target); a scheduled fault applies to the
// reply of the nth matching one. Count and data reads belong to their port; a request answered
// with an exception (outside the two reads) belongs to no port and matches only port -1 with
// Target::any. Each entry fires once; a scheduled fault wins over the random ones.
struct ScheduledFault {
  int port = -1;  // -1: either port
  Target target = Target::any;
  unsigned nth = 1;  // 1-based among matching requests
  Fault fault = Fault::none;
};

// For every reply, each random fault in order draws one number from a std::mt19937_64 seeded
// with Options::seed (always the same number of draws per reply, whatever the outcome); the
// first that falls below its rate applies. A seed thus reproduces the sequence of decisions.
struct RandomFault {
  Fault fault;
  double rate;  // probability per reply
};

struct Options {
  std::string device;       // serve an existing serial device instead of a new pty
  int device_baud = 19200;  // line speed for device (8N2)
  std::string
      link;  // symlink kept pointing at the slave device, also across hang-ups; removed on stop
  bool pace = true;  // delay replies by the real wire time
  double turnaround_ms = 1.0;
  std::size_t buffer_limit = 4096;  // per port
  std::vector<RandomFault> random_faults;
  std::uint64_t seed = 1;
  std::vector<ScheduledFault> schedule;
  // A 'late' reply goes out this long after its request (after libmodbus gave up: 0.5 s
  // timeout + 0.5 s wait + flush).
  std::chrono::milliseconds late_delay{1200};
  // How long the device is gone after a hang-up before the new pty appears behind `link`.
  std::chrono::milliseconds hangup_outage{0};
  std::string trace_path;      // optional trace file, one line a frame
  bool keep_trace = true;      // keep the trace in memory for trace()
  bool keep_delivered = true;  // keep PortAccount::delivered (the bytes themselves)
};

struct PortAccount {
  std::vector<std::uint8_t> delivered;  // data bytes of good data replies, in order
  std::uint64_t delivered_bytes = 0;    // size of delivered, also when it is not kept
  std::uint64_t faulted_bytes =
      0;  // real bytes dropped from the buffer but sent in a faulted (or no) reply
  std::uint64_t overflow_bytes = 0;  // dropped because the buffer was full
  std::size_t waiting = 0;
  std::uint64_t count_requests = 0, data_requests = 0;
  std::uint64_t arrived_bytes = 0;  // = delivered + faulted + overflow + waiting
};

struct LineSettings {
  unsigned baud;
  int data_bits;
  char parity;  // 'N','E','O'
  int stop_bits;
};

enum class Direction { request, reply, event };

struct TraceEntry {
  double seconds;  // CLOCK_MONOTONIC
  Direction direction;
  std::vector<std::uint8_t> bytes;
  std::string fault;  // "" or fault_name, or event text like "hangup"
};

// Trace file line: "<seconds, 6 decimals> <req|rep|evt> <hex bytes separated by spaces> [fault]"
// (an event has no bytes: "<seconds> evt <text>").
std::string format_trace_line(const TraceEntry& entry);

class Controller {  // owns the pty(s) and a serving thread
 public:
  explicit Controller(Options options);
  ~Controller();  // stop()
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::string device_path() const;  // current slave path (/dev/pts/N), changes after a hang-up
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

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Pure helpers so tests can check frames without a line:
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
double wire_seconds(std::size_t characters,
                    const LineSettings& line);  // chars * bits-per-char / baud
// The 3.5-character silence before a reply: fixed at 1.75 ms above 19200 baud.
double silence_seconds(const LineSettings& line);
// What a paced pty controller waits between a request's arrival and its reply's going out:
// wire(request) + silence + turnaround + wire(reply).
double reply_delay_seconds(std::size_t request_chars, std::size_t reply_chars,
                           const LineSettings& line, double turnaround_ms);
// A Read Holding Registers request with its CRC (low-order byte first).
std::vector<std::uint8_t> read_request(std::uint8_t unit, std::uint16_t address,
                                       std::uint16_t quantity);
constexpr LineSettings line_settings_8n2(unsigned baud) {
  return {baud, 8, 'N', 2};
}

}  // namespace tapsim
