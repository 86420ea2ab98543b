// The faults the controller and its line can show, one table row a kind, and the plan that
// decides which reply gets which fault and shapes it.
//
// Adding a kind: one Fault value, one row in the table (faults.cpp) and one case in
// FaultPlan::shape. The command line, its help and the tests take the kinds from the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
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
  hangup_after_reply
};

// What the line does around the reply: nothing, hang up instead of replying, or hang up once
// the client has read the reply.
enum class Hangup { none, instead_of_reply, after_reply };

struct FaultKind {
  Fault fault;
  std::string_view name;  // on the command line and in the trace
  DataFate data;          // what becomes of the real bytes a data reply would carry
  // Length on the wire of the reply as shaped, which paces it.
  std::size_t (*wire_length)(const Request& request);
  bool held;  // goes out Options::late_delay after its request instead of when paced
  Hangup hangup;
};

std::span<const FaultKind> fault_kinds();  // in the order of Fault, none first
const FaultKind& kind_of(Fault fault);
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
