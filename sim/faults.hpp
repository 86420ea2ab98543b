// The faults the controller and its line can show, one table row a kind, and the plan that
// decides which reply gets which fault and shapes it.
//
// Adding a kind: one Fault value, one row in the table (faults.cpp) and one case in
// FaultPlan::shape (and, for a gateway's kind, one in the gateway's serving, gateway.cpp). The
// command line, its help and the tests take the kinds from the table.
//
// Over Modbus TCP (Options::tcp) the controller sits behind a simulated gateway, which checks
// the RTU reply it gets on the bus: a valid frame goes to the client in MBAP framing (a
// duplicate twice), a damaged one (bad-crc, truncated, garbage) becomes exception 0x0B at once,
// none (no-reply) becomes exception 0x0B after the gateway's own timeout. The hang-ups of a
// serial line have no meaning there (the gateway's kinds drop and restart stand for them), and
// the gateway's kinds none on a serial line: see FaultKind::medium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames.hpp"
#include "registers.hpp"

namespace tapsim {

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
  hangup_after_reply,
  // A gateway's (Modbus TCP only):
  drop,            // the connection is reset instead of the reply, which is lost
  silent,          // from this request on, the connection gets no answer at all; it stays open
  restart,         // the gateway restarts: every connection closed, not listening for a while
  gateway_path,    // exception 0x0A, gateway path unavailable; the request never reaches the bus
  gateway_target,  // exception 0x0B after the gateway's timeout; the controller did not answer
};

// What the line does around the reply: nothing, hang up instead of replying, or hang up once
// the client has read the reply.
enum class Hangup { none, instead_of_reply, after_reply };

// Where a kind can be injected: on either medium, on a serial line (a pty or a device) only, or
// behind the Modbus TCP gateway only.
enum class Medium { both, serial, tcp };

struct FaultKind {
  Fault fault;
  std::string_view name;  // on the command line and in the trace
  DataFate data;          // what becomes of the real bytes a data reply would carry
  // Length on the wire of the reply as shaped, which paces it.
  std::size_t (*wire_length)(const Request& request);
  bool held;  // goes out Options::late_delay after its request instead of when paced
  Hangup hangup;
  Medium medium;
};

std::span<const FaultKind> fault_kinds();  // in the order of Fault, none first
const FaultKind& kind_of(Fault fault);
std::optional<Fault> fault_from_name(std::string_view name);
std::string_view fault_name(Fault fault);
// Whether the kind can be injected on this medium; if not, why not (one phrase).
bool fits_medium(Fault fault, bool over_tcp, std::string& why);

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
// with the seed (always the same number of draws per reply, whatever the outcome); the first
// that falls below its rate applies. A seed thus reproduces the sequence of decisions.
struct RandomFault {
  Fault fault;
  double rate;  // probability per reply
};

// Single-threaded: the serving thread's alone.
class FaultPlan {
 public:
  FaultPlan(std::vector<RandomFault> random, std::vector<ScheduledFault> schedule,
            std::uint64_t seed);

  // Counts the request among the matching ones and decides its reply's fault.
  Fault decide(const Request& request);
  // The reply as the fault puts it on the wire (empty: nothing is sent).
  Bytes shape(Bytes good, const Request& request, Fault fault);

 private:
  std::vector<RandomFault> random_;
  std::vector<ScheduledFault> schedule_;
  std::vector<bool> fired_;
  std::array<std::array<std::uint64_t, 3>, 3> matching_{};  // [port + 1][target]
  std::mt19937_64 decisions_;
  std::mt19937_64 noise_;  // garbage bytes; separate so that they do not shift the decisions
};

}  // namespace tapsim
