/*
 * Turns a flat controller trace into one record per request and judges those records against the
 * polling pattern the tests demand. `exchanges` recognises a request by comparing its bytes with
 * the frames `count_request` and `data_request` build, so the builders fix both what is expected
 * and how a trace is classified. Entries that are not requests attach to the latest request, and
 * the Exchange methods derive their answers from that list. `follows_request_pattern` then walks
 * the records in order, because a data read is judged by the count in the record before it.
 */
#include "wire.hpp"

#include <algorithm>
#include <span>
#include <sstream>

namespace e2e {
namespace {

// Data registers start one past the count register, so a data read of port 1 addresses 0x0407.
constexpr unsigned count_register(int port) {
  return port == 0 ? 0x0306 : 0x0406;
}

// Taken by value, so the caller's bytes stay as they are. The CRC must be computed before the
// first push_back, or it would cover part of itself.
std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = tapsim::crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));  // low-order byte first
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// Faults that still hand the client one intact reply to its request.
bool leaves_reply_intact(std::string_view fault) {
  // A duplicate passes although its bytes hold two copies; `accepted_reply` cuts it down to one
  // before checking the form.
  return fault.empty() || fault == tapsim::fault_name(tapsim::Fault::duplicate) ||
         fault == tapsim::fault_name(tapsim::Fault::hangup_after_reply);
}

bool well_formed_reply(const std::vector<std::uint8_t>& reply, unsigned registers) {
  // Three header bytes, two per register and two of CRC: 7 bytes for one register, 133 for 64.
  // Checking the size first keeps the indexing and the subtraction below in range.
  if (reply.size() != 5 + 2 * std::size_t{registers}) return false;
  if (reply[0] != 0x01 || reply[1] != 0x03 || reply[2] != 2 * registers) return false;
  const std::span<const std::uint8_t> body(reply.data(), reply.size() - 2);
  // Recomputes the CRC over everything but the last two bytes and compares whole frames, which
  // also checks the CRC's byte order.
  return with_crc({body.begin(), body.end()}) == reply;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  out << std::hex;
  // Without the cast a byte would print as a character. Each number gets a leading space and no
  // padding, so 0x03 becomes " 3".
  for (const auto byte : bytes) out << ' ' << static_cast<unsigned>(byte);
  return out.str();
}

}  // namespace

std::vector<std::uint8_t> count_request(int port) {
  // The register goes high byte first, the reverse of the CRC: port 0 gives 01 03 03 06 00 01,
  // then the CRC.
  const unsigned reg = count_register(port);
  return with_crc({0x01, 0x03, static_cast<std::uint8_t>(reg >> 8),
                   static_cast<std::uint8_t>(reg & 0xFF), 0x00, 0x01});
}

std::vector<std::uint8_t> data_request(int port, unsigned registers) {
  const unsigned reg = count_register(port) + 1;
  return with_crc({0x01, 0x03, static_cast<std::uint8_t>(reg >> 8),
                   static_cast<std::uint8_t>(reg & 0xFF), static_cast<std::uint8_t>(registers >> 8),
                   static_cast<std::uint8_t>(registers & 0xFF)});
}

// Events (such as the hang-up itself) are notes, not faults of a reply.
bool Exchange::faulted() const {
  return std::any_of(after.begin(), after.end(), [](const tapsim::TraceEntry& entry) {
    return entry.direction == tapsim::Direction::reply && !entry.fault.empty();
  });
}

bool Exchange::has_fault(std::string_view name) const {
  return std::any_of(after.begin(), after.end(), [&](const tapsim::TraceEntry& entry) {
    return entry.direction == tapsim::Direction::reply && entry.fault == name;
  });
}

const tapsim::TraceEntry* Exchange::accepted_reply() const {
  // Only the first reply counts; a good one after a damaged one does not rescue the exchange.
  const auto reply = std::find_if(after.begin(), after.end(), [](const tapsim::TraceEntry& entry) {
    return entry.direction == tapsim::Direction::reply;
  });
  if (reply == after.end() || !leaves_reply_intact(reply->fault)) return nullptr;
  // `quantity` stays 0 for a count read, so its single register is supplied here.
  const unsigned registers = kind == Request::count ? 1 : quantity;
  std::vector<std::uint8_t> first_copy = reply->bytes;
  if (reply->fault == tapsim::fault_name(tapsim::Fault::duplicate)) {
    // Two copies of a count reply make 14 bytes; the first 7 are checked.
    first_copy.resize(first_copy.size() / 2);
  }
  // The pointer leads into `after`, so it holds only while this exchange lives and that vector is
  // unchanged.
  return well_formed_reply(first_copy, registers) ? &*reply : nullptr;
}

std::optional<std::uint16_t> Exchange::count() const {
  if (kind != Request::count) return std::nullopt;
  const tapsim::TraceEntry* reply = accepted_reply();
  if (reply == nullptr) return std::nullopt;
  // High byte first: 0x01, 0x02 reads as 258. For a duplicate, bytes 3 and 4 still lie in the
  // first copy.
  return static_cast<std::uint16_t>(reply->bytes[3] << 8 | reply->bytes[4]);
}

bool Exchange::delivered_data() const {
  return kind == Request::data && accepted_reply() != nullptr;
}

std::vector<Exchange> exchanges(const std::vector<tapsim::TraceEntry>& trace) {
  std::vector<Exchange> result;
  for (const auto& entry : trace) {
    if (entry.direction != tapsim::Direction::request) {
      if (!result.empty()) result.back().after.push_back(entry);
      continue;
    }
    Exchange exchange;
    exchange.request = entry;
    // The ports use different registers, so at most one matches. A request that matches neither
    // keeps kind `other` and port -1.
    for (const int port : {0, 1}) {
      if (entry.bytes == count_request(port)) {
        exchange.kind = Request::count;
        exchange.port = port;
      } else if (entry.bytes.size() == 8 && entry.bytes[4] == 0 && entry.bytes[5] >= 1 &&
                 entry.bytes == data_request(port, entry.bytes[5])) {
        exchange.kind = Request::data;
        exchange.port = port;
        exchange.quantity = entry.bytes[5];
      }
    }
    result.push_back(std::move(exchange));
  }
  return result;
}

std::size_t requests_since(const std::vector<tapsim::TraceEntry>& trace, std::size_t from) {
  // A start past the end is clamped and gives 0.
  return static_cast<std::size_t>(std::count_if(
      std::next(trace.begin(), static_cast<std::ptrdiff_t>(std::min(from, trace.size()))),
      trace.end(),
      [](const tapsim::TraceEntry& e) { return e.direction == tapsim::Direction::request; }));
}

std::string trace_excerpt(const std::vector<tapsim::TraceEntry>& trace, std::size_t head,
                          std::size_t tail) {
  std::string text = "trace of " + std::to_string(trace.size()) + " entries:\n";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // With 100 entries, head 20 and tail 40, the dots come at index 20 and printing resumes at 60.
    // Up to 60 entries appear whole.
    if (i == head && i + tail < trace.size()) text += "...\n";
    if (i < head || i + tail >= trace.size()) text += tapsim::format_trace_line(trace[i]) + "\n";
  }
  return text;
}

std::optional<double> event_time(const std::vector<tapsim::TraceEntry>& trace,
                                 std::string_view text_prefix, double after) {
  for (const auto& entry : trace) {
    // Strictly later, so the default of -1 admits an event at 0 s, and passing in a found time
    // looks beyond it.
    if (entry.direction == tapsim::Direction::event && entry.seconds > after &&
        std::string_view(entry.fault).substr(0, text_prefix.size()) == text_prefix) {
      return entry.seconds;
    }
  }
  return std::nullopt;
}

testing::AssertionResult follows_request_pattern(const std::vector<Exchange>& exchanges, int port,
                                                 bool strict) {
  // Without this an empty list would pass without having checked anything.
  if (exchanges.empty()) return testing::AssertionFailure() << "no request on the line";
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& exchange = exchanges[i];
    auto failure = [&] {
      return testing::AssertionFailure() << "request " << i << " (" << hex(exchange.request.bytes)
                                         << " ) at " << exchange.request.seconds << " s: ";
    };
    if (exchange.kind == Request::other || exchange.port != port) {
      return failure() << "neither a count read nor a data read of port " << port;
    }
    if (exchange.kind == Request::count) continue;
    if (exchange.quantity > 64) return failure() << "more than 64 registers";
    // Must come before the look at `exchanges[i - 1]`, whose index would wrap around at 0.
    if (i == 0) return failure() << "the first request is a data read";
    const Exchange& before = exchanges[i - 1];
    if (before.kind != Request::count) return failure() << "a data read right after a data read";
    if (!strict) continue;
    const std::optional<std::uint16_t> count = before.count();
    if (!count) return failure() << "a data read after a failed count read";
    if (*count < 2) return failure() << "a data read after a count of " << *count;
    // Integer division drops an odd byte: a count of 5 asks for 2 registers, and 200 is capped at
    // 64.
    if (exchange.quantity != std::min<unsigned>(*count / 2, 64)) {
      return failure() << "asks for " << exchange.quantity << " registers after a count of "
                       << *count;
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace e2e
