// The controller's trace: one entry a frame read or written and a line of text an event, kept
// in memory and written to a file as it happens.
//
// File line: "<seconds, 6 decimals> <req|rep|evt> <hex bytes separated by spaces> [note]";
// an event has no bytes: "<seconds> evt <text>". The note of a reply is the name of its fault
// (none when it is a good one). Events: "ignored: bad CRC", "ignored: unit N",
// "ignored: short frame", "hangup", "device /dev/pts/N" (the new device is behind the link),
// "reply read; next request not yet sent" / "...already sent" (before a hangup_after_reply's
// hang-up), feed and line errors.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames.hpp"

namespace tapsim {

enum class Direction { request, reply, event };

struct TraceEntry {
  double seconds;  // CLOCK_MONOTONIC
  Direction direction;
  Bytes bytes;
  std::string note;  // a reply's fault name, or an event's text; "" for none
};

// "01 03 0A": two upper-case digits a byte, separated by spaces.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

std::string format_trace_line(const TraceEntry& entry);
// The entry a line of the trace file stands for; nothing if the line is not one.
std::optional<TraceEntry> parse_trace_line(std::string_view line);

// Thread-safe, with a lock of its own that is never held while taking another.
class Trace {
 public:
  // path "" for none. Throws std::system_error if the file cannot be written.
  Trace(const std::string& path, bool keep_in_memory);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void record(Direction direction, std::span<const std::uint8_t> bytes, std::string note);
  void event(std::string text) { record(Direction::event, {}, std::move(text)); }
  std::vector<TraceEntry> entries() const;  // empty unless kept in memory

 private:
  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool keep_;
  std::vector<TraceEntry> entries_;
};

}  // namespace tapsim
