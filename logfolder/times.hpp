// When each byte of a part arrived: the times file beside its data file, STEM.times (STEM.times.zst
// once compressed with it). Text, one line a stamp, "MS COUNT\n": MS the wall-clock time in
// milliseconds since the Unix epoch (UTC; it may go backwards, and be negative), COUNT how many
// of the data file's next bytes, after those of the lines before, the writer read at that time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logfolder {

// The times a stamp may hold, the years 1 to 9999: a time outside them is damage (no clock gives
// it, and it would overflow in microseconds).
constexpr std::int64_t earliest_ms = -62135596800000;  // 0001-01-01T00:00:00.000Z
constexpr std::int64_t latest_ms = 253402300799999;    // 9999-12-31T23:59:59.999Z

struct Stamp {
  std::int64_t ms = 0;
  std::uint64_t count = 0;
  bool operator==(const Stamp&) const = default;
};

// A read this long after the current stamp's time opens a new stamp, as does a clock that went
// back; reads sooner share it. So every byte's time is within this much of its read.
constexpr std::int64_t stamp_span_ms = 100;

// Whether a read at now_ms opens a new stamp after the current one, of time stamp_ms.
inline bool opens_stamp(std::int64_t stamp_ms, std::int64_t now_ms) {
  return now_ms < stamp_ms || now_ms - stamp_ms >= stamp_span_ms;
}

// "1797076800123 850\n"
std::string stamp_line(const Stamp& stamp);

// A times file's text read back.
struct Times {
  // One per complete line. A damaged line (one that does not parse) takes the nearest earlier
  // time (the line before's, or the part's start for the first), and covers the count it ends
  // with (" DIGITS"), or nothing if it has none.
  std::vector<Stamp> stamps;
  std::vector<std::size_t> damaged_lines;  // 1-based, for an error naming the file and line
  // Bytes of text up to and including the last newline: a last line without its newline was
  // torn by a crash and is ignored (not damage). A follower reads on from here.
  std::size_t complete_bytes = 0;
};
Times parse_times(std::string_view text, std::int64_t start_ms);

// One complete line (without its newline) as parse_times takes it: its stamp, or if it is damaged
// (`damaged` set) `previous_ms`, the time of the line before, and the count it ends with.
Stamp read_line(std::string_view line, std::int64_t previous_ms, bool& damaged);

// A run of a data file's bytes, [begin, end), that arrived at ms.
struct Arrival {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::int64_t ms = 0;
  bool operator==(const Arrival&) const = default;
};

// The arrival times of a data file of data_size bytes, in runs covering all of [0, data_size)
// in order (none when it is empty). Bytes beyond what the stamps cover take the last stamp's
// time, or with no stamp at all start_ms; stamps beyond the data's end are ignored.
std::vector<Arrival> arrivals(const std::vector<Stamp>& stamps, std::uint64_t data_size,
                              std::int64_t start_ms);

// Gives on_line each complete line of `text` (without its newline), the first joined to the
// unfinished line `partial` holds from the text before; an unfinished last line is kept there.
// Lines are given where they lie in `text`, but for one cut between two pieces.
template <typename OnLine>
void for_each_line(std::string& partial, std::string_view text, OnLine&& on_line) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      partial.append(text);
      return;
    }
    if (partial.empty()) {
      on_line(text.substr(0, newline));
    } else {
      partial.append(text.substr(0, newline));
      on_line(std::string_view(partial));
      partial.clear();
    }
    text.remove_prefix(newline + 1);
  }
}

// The earliest and latest time any byte of a part may take, and the times of its first and last
// stamps (with no stamp, all four are the part's start time). A window needs the bounds: the clock
// may have gone back anywhere in a part, so its first and last stamps do not bound it.
struct Span {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  bool operator==(const Span&) const = default;
};

// A span taken from a times file's text fed in pieces, as they are read or compressed: the same
// stamps parse_times gives, a torn last line left out, and nothing held but the line under way.
class SpanBuilder {
 public:
  explicit SpanBuilder(std::int64_t start_ms) : start_ms_(start_ms), previous_ms_(start_ms) {}
  void take(std::string_view text);
  Span span() const;

 private:
  void take_line(std::string_view line);
  std::int64_t start_ms_;
  std::int64_t previous_ms_;  // a damaged line takes it
  std::string partial_;
  bool any_ = false;
  Span span_;
};

// A compressed times file ends with its span, in a zstd skippable frame that every zstd reader
// passes over (so the text is still all its frames give): a reader takes the span from the file's
// last span_frame_size bytes instead of decompressing it. A file without one (an older writer's)
// is read through.
constexpr std::size_t span_frame_size = 48;
std::string span_frame(const Span& span);
// The span, if `tail` (a file's last span_frame_size bytes) is a span frame.
std::optional<Span> span_from_frame(std::string_view tail);

// The time a part's stem names, in milliseconds since the epoch (the serial after it ignored):
// the start time of a part's bytes when its times say nothing.
std::optional<std::int64_t> stem_ms(std::string_view stem);

}  // namespace logfolder
