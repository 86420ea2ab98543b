/*
 * Chooses a fault for each request and turns the good reply into what is sent instead. A table
 * holds one row per fault with what the serving code needs to know before and after the reply: the
 * data's fate, the length to pace by, any hang-up and the medium it fits. FaultPlan::decide() runs
 * first and moves the counters and the random sequence on, so it must be called once per request,
 * in order; shape() then builds the bytes.
 */
#include "faults.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tapsim {
namespace {

// How many data bytes a wrong-byte-count reply claims, and carries: two fewer than asked for,
// or two more for a single register.
std::size_t miscounted_bytes(const Request& request) {
  // Five registers should carry 10 bytes and get 8; a single one gets 4 instead of 2, since two
  // fewer would leave no data at all.
  return request.quantity > 1 ? 2U * request.quantity - 2 : 2U * request.quantity + 2;
}

// The length on the wire of most kinds: that of the good reply they stand in for.
std::size_t as_good(const Request& request) {
  return reply_length(request);
}

// A gateway's kind that puts no reply on the bus.
std::size_t no_reply_on_the_bus(const Request&) {
  return 0;
}

// wire_length is asked for before shape() runs, so the two must agree wherever a reply's size
// changes. A fault like no-reply keeps the good length: the silence lasts as long as the reply
// would have.
constexpr auto table = std::to_array<FaultKind>({
    // fault, name, data, wire_length, held, hangup, medium
    {Fault::none, "none", DataFate::delivered, as_good, false, Hangup::none, Medium::both},
    {Fault::no_reply, "no-reply", DataFate::faulted, as_good, false, Hangup::none, Medium::both},
    {Fault::bad_crc, "bad-crc", DataFate::faulted, as_good, false, Hangup::none, Medium::both},
    {Fault::exception, "exception", DataFate::kept,
     [](const Request&) { return exception_reply_length; }, false, Hangup::none, Medium::both},
    {Fault::truncated, "truncated", DataFate::faulted,
     [](const Request& request) { return reply_length(request) - 2; }, false, Hangup::none,
     Medium::both},
    {Fault::wrong_byte_count, "wrong-byte-count", DataFate::faulted,
     [](const Request& request) {
       // Matches the frame shape() builds here: unit, function, a count of 1, one zero byte and
       // two CRC bytes, one more than an exception reply.
       if (request.kind == RequestKind::exception) return exception_reply_length + 1;
       // The 5 is unit, function and byte count in front and two CRC bytes behind: five registers
       // give 5 + 8 = 13.
       return 5 + miscounted_bytes(request);
     },
     false, Hangup::none, Medium::both},
    {Fault::garbage, "garbage", DataFate::faulted, as_good, false, Hangup::none, Medium::both},
    {Fault::late, "late", DataFate::faulted, as_good, true, Hangup::none, Medium::both},
    // The first copy is a good reply, on time.
    {Fault::duplicate, "duplicate", DataFate::delivered, as_good, false, Hangup::none,
     Medium::both},
    {Fault::hangup, "hangup", DataFate::faulted, as_good, false, Hangup::instead_of_reply,
     Medium::serial},
    {Fault::hangup_after_reply, "hangup-after-reply", DataFate::delivered, as_good, false,
     Hangup::after_reply, Medium::serial},
    // The controller answered on the bus; the gateway resets the connection instead of passing
    // the reply on.
    {Fault::drop, "drop", DataFate::faulted, as_good, false, Hangup::none, Medium::tcp},
    // These never reach the controller, which keeps its bytes.
    {Fault::silent, "silent", DataFate::kept, no_reply_on_the_bus, false, Hangup::none,
     Medium::tcp},
    {Fault::restart, "restart", DataFate::kept, no_reply_on_the_bus, false, Hangup::none,
     Medium::tcp},
    {Fault::gateway_path, "gateway-path", DataFate::kept, no_reply_on_the_bus, false, Hangup::none,
     Medium::tcp},
    {Fault::gateway_target, "gateway-target", DataFate::kept, no_reply_on_the_bus, false,
     Hangup::none, Medium::tcp},
});

// kind_of() uses the enum's value as an index, so a row out of place would give a fault another
// one's behaviour. Checked while compiling.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table.at(i).fault) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "one row a Fault, in the order of the enum");

// The controller's unit, which the gateway's own exceptions carry back.
std::uint8_t request_unit(const Bytes& good) {
  // A reply starts with its unit; with no reply to copy from, the controller's own unit stands in.
  return good.empty() ? unit_id : good.front();
}

}  // namespace

// The span points into a constant table, so it stays valid for the whole run.
std::span<const FaultKind> fault_kinds() {
  return table;
}

const FaultKind& kind_of(Fault fault) {
  return table.at(static_cast<std::size_t>(fault));
}

std::optional<Fault> fault_from_name(std::string_view name) {
  const auto* row = std::find_if(table.begin(), table.end(),
                                 [name](const FaultKind& kind) { return kind.name == name; });
  if (row == table.end()) return std::nullopt;
  return row->fault;
}

std::string_view fault_name(Fault fault) {
  return kind_of(fault).name;
}

// why is written only when the answer is false; a fault for both media passes either way.
bool fits_medium(Fault fault, bool over_tcp, std::string& why) {
  const Medium medium = kind_of(fault).medium;
  if (medium == Medium::serial && over_tcp) {
    why =
        "a serial line's fault, without meaning behind a Modbus TCP gateway (there, drop "
        "resets a connection and restart restarts the gateway)";
    return false;
  }
  if (medium == Medium::tcp && !over_tcp) {
    why = "a Modbus TCP gateway's fault; it needs --tcp";
    return false;
  }
  return true;
}

// fired_ takes its size from the member schedule_, as the parameter has been moved from by then.
// Garbage bytes come from a generator of their own, so making them does not shift the sequence of
// decisions.
FaultPlan::FaultPlan(std::vector<RandomFault> random, std::vector<ScheduledFault> schedule,
                     std::uint64_t seed)
    : random_(std::move(random)),
      schedule_(std::move(schedule)),
      fired_(schedule_.size(), false),
      decisions_(seed),
      noise_(~seed) {}

Fault FaultPlan::decide(const Request& request) {
  // Requests that are neither a count read nor a data read get -1 and match only entries for any
  // target.
  const int target = request.kind == RequestKind::count_read  ? static_cast<int>(Target::count)
                     : request.kind == RequestKind::data_read ? static_cast<int>(Target::data)
                                                              : -1;
  // Row 0 counts requests on whatever port, rows 1 and 2 those on ports 0 and 1. A data read on
  // port 1 thus raises four counters: any and data, in row 0 and in row 2.
  auto bump = [&](int port) {
    auto& row = matching_.at(static_cast<std::size_t>(port) + 1);
    ++row[static_cast<std::size_t>(Target::any)];
    if (target >= 0) ++row.at(static_cast<std::size_t>(target));
  };
  bump(-1);
  if (request.port >= 0) bump(request.port);

  Fault chosen = Fault::none;
  // The counters already include this request, so nth = 1 means the first match. When two entries
  // are due at once, the earlier in the schedule wins.
  for (std::size_t i = 0; i < schedule_.size(); ++i) {
    const ScheduledFault& entry = schedule_[i];
    if (fired_[i] || chosen != Fault::none) continue;
    if (entry.port != -1 && entry.port != request.port) continue;
    if (entry.target != Target::any && static_cast<int>(entry.target) != target) continue;
    // Must come before the lookup below, which has rows for ports -1 to 1 only.
    if (entry.port < -1 || entry.port > 1) continue;
    const auto seen = matching_.at(static_cast<std::size_t>(entry.port) + 1)
                          .at(static_cast<std::size_t>(entry.target));
    if (seen == entry.nth) {
      fired_[i] = true;
      chosen = entry.fault;
    }
  }
  // Every reply draws once per random fault, whatever happens, so that a seed reproduces the
  // whole sequence of decisions.
  for (const RandomFault& random : random_) {
    // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, and scaling gives a
    // value from 0 up to but not including 1. Rate 0 therefore never hits and rate 1 always does.
    // The first hit wins: of two faults at 0.5 each, the second is chosen a quarter of the time.
    const double draw = static_cast<double>(decisions_() >> 11U) * 0x1.0p-53;
    if (chosen == Fault::none && draw < random.rate) chosen = random.fault;
  }
  return chosen;
}

Bytes FaultPlan::shape(Bytes good, const Request& request, Fault fault) {
  switch (fault) {
    // These differ from a good reply in timing or in what follows it, not in their bytes.
    case Fault::none:
    case Fault::late:
    case Fault::hangup_after_reply:
      return good;
    case Fault::no_reply:
    case Fault::hangup:
    case Fault::silent:
    case Fault::restart:
      return {};
    case Fault::drop:  // what the controller answered, which the gateway drops
      return good;
    case Fault::gateway_path:
      return exception_reply(request_unit(good), request.function, gateway_path_unavailable);
    case Fault::gateway_target:
      return exception_reply(request_unit(good), request.function, gateway_target_failed);
    case Fault::bad_crc:
      // Flipping the last CRC byte is enough to make the check fail; the reply must not be empty.
      good.back() ^= 0xFFU;
      return good;
    case Fault::exception:
      return exception_reply(unit_id, request.function, server_failure);
    case Fault::truncated:
      // Cuts the two CRC bytes, in step with the table's length; needs a reply of at least two
      // bytes.
      good.resize(good.size() - 2);
      return good;
    case Fault::wrong_byte_count: {
      if (request.kind == RequestKind::exception) {
        Bytes frame{unit_id, request.function, 1, 0};
        append_crc(frame);
        return frame;
      }
      const std::size_t size = miscounted_bytes(request);
      // Starts from the good reply without its CRC. The resize cuts the last register off or pads
      // with zeros, and the new CRC is valid, so the byte count is the only thing wrong: for one
      // register, 3 + 4 bytes, the last two zero.
      Bytes frame(good.begin(), good.end() - 2);
      frame[2] = static_cast<std::uint8_t>(size);
      frame.resize(3 + size, 0);
      append_crc(frame);
      return frame;
    }
    case Fault::garbage: {
      Bytes frame(good.size());
      std::generate(frame.begin(), frame.end(),
                    [this] { return static_cast<std::uint8_t>(noise_() & 0xFFU); });
      if (crc_ok(frame)) frame.back() ^= 0xFFU;  // never a valid frame by chance
      return frame;
    }
    // Both copies go out as one piece, while the table's length covers just the first, so the
    // reply starts on time.
    case Fault::duplicate: {
      Bytes twice = good;
      twice.insert(twice.end(), good.begin(), good.end());
      return twice;
    }
  }
  // Reached only by a value outside the enum.
  return good;
}

}  // namespace tapsim
