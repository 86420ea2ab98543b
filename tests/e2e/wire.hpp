// Reading the controller's trace back as exchanges: each request with whatever the controller
// sent or did until the next request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller.hpp"

namespace e2e {

enum class Request { count, data, other };

struct Exchange {
  tapsim::TraceEntry request;
  Request kind = Request::other;
  int port = -1;
  unsigned quantity = 0;                  // registers asked for
  std::vector<tapsim::TraceEntry> after;  // replies and events up to the next request

  bool faulted() const;
  bool has_fault(std::string_view name) const;
  // The first reply, if it came and tapline could take it as this request's answer.
  const tapsim::TraceEntry* accepted_reply() const;
  // The count that tapline read, if this is a count read that succeeded.
  std::optional<std::uint16_t> count() const;
  // A data read whose reply carried its data to tapline.
  bool delivered_data() const;
};

// Entries before the first request are dropped.
std::vector<Exchange> exchanges(const std::vector<tapsim::TraceEntry>& trace);

// When the controller first noted the event (such as "hangup"), if it did.
std::optional<double> event_time(const std::vector<tapsim::TraceEntry>& trace,
                                 std::string_view text_prefix, double after = -1.0);

// How many requests the trace holds from entry `from` on.
std::size_t requests_since(const std::vector<tapsim::TraceEntry>& trace, std::size_t from);

// The trace's first and last entries as text, for a failure message.
std::string trace_excerpt(const std::vector<tapsim::TraceEntry>& trace, std::size_t head = 20,
                          std::size_t tail = 40);

// The requests tapline must send for the port, byte for byte.
std::vector<std::uint8_t> count_request(int port);
std::vector<std::uint8_t> data_request(int port, unsigned registers);

// Every request is a well-formed count or data read for the port; the first is a count read;
// a data read follows only a count read that gave 2 or more, and asks for count/2 registers,
// at most 64. So after a pass, a failed data read, or a count under 2 comes a count read.
// Faults that leave stale replies on the line (late, duplicate) make the pairing of requests
// and replies in the trace ambiguous; `strict` off checks only what holds regardless.
testing::AssertionResult follows_request_pattern(const std::vector<Exchange>& exchanges, int port,
                                                 bool strict = true);

}  // namespace e2e
