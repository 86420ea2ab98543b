/*
 * Reads and writes the text of arrival times, and the binary frame that sums such a text up. A
 * whole text goes through parse_times and a text fed in pieces through SpanBuilder; both hand each
 * complete line to read_line with the time of the line before, so a damaged line gets the same
 * time either way. arrivals then lays the stamps' counts end to end over a data file's size, and
 * span_frame and span_from_frame turn a Span into bytes and back.
 */
#include "times.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace logfolder {
namespace {

// The whole of `text` as a number of type T, nothing else: no sign but a leading '-' where T
// has one, no space, no overflow.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character it cannot use: "12x" gives 12 with
  // `end` at the x, so `end` has to be compared too.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Stamp> parse_line(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto ms = whole_number<std::int64_t>(line.substr(0, space));
  // Split at the first space, so any further one falls in the count and makes the line damaged: "5
  // 6 7" leaves "6 7", which is no whole number.
  const auto count = whole_number<std::uint64_t>(line.substr(space + 1));
  if (!ms || !count || *ms < earliest_ms || *ms > latest_ms) return std::nullopt;
  return Stamp{*ms, *count};
}

// The count a damaged line ends with, if it ends with " DIGITS".
std::uint64_t trailing_count(std::string_view line) {
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return 0;
  return whole_number<std::uint64_t>(line.substr(space + 1)).value_or(0);
}

// The span frame: a zstd skippable frame (magic 0x184D2A5E, then its content's size), its
// content a tag and the span's four times, each 8 bytes, little-endian.
constexpr std::uint32_t span_magic = 0x184D2A5E;
constexpr std::string_view span_tag = "tapspan1";
constexpr std::size_t span_content = span_tag.size() + std::size_t{4} * 8;
static_assert(8 + span_content == span_frame_size);

void put_le(std::string& out, std::uint64_t value, int bytes) {
  // Lowest byte first whatever the machine's own order: the magic goes out as 5E 2A 4D 18.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // Through unsigned char, since a byte above 0x7f in a signed char would set all the higher
    // bits; widened before the shift, which reaches 56 bits.
    value |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])}
             << (8 * i);
  }
  return value;
}

}  // namespace

Stamp read_line(std::string_view line, std::int64_t previous_ms, bool& damaged) {
  const auto stamp = parse_line(line);
  damaged = !stamp;
  return stamp ? *stamp : Stamp{previous_ms, trailing_count(line)};
}

void SpanBuilder::take(std::string_view text) {
  for_each_line(partial_, text, [this](std::string_view line) { take_line(line); });
}

void SpanBuilder::take_line(std::string_view line) {
  bool damaged = false;
  const std::int64_t ms = read_line(line, previous_ms_, damaged).ms;
  previous_ms_ = ms;
  // The first line sets all four times, so the part's start time does not widen the bounds unless
  // that line is damaged and takes it.
  if (!any_) span_ = {ms, ms, ms, ms};
  any_ = true;
  span_.last = ms;
  span_.earliest = std::min(span_.earliest, ms);
  span_.latest = std::max(span_.latest, ms);
}

Span SpanBuilder::span() const {
  return any_ ? span_ : Span{start_ms_, start_ms_, start_ms_, start_ms_};
}

std::string span_frame(const Span& span) {
  std::string frame;
  put_le(frame, span_magic, 4);
  put_le(frame, span_content, 4);
  frame += span_tag;
  for (const std::int64_t ms : {span.first, span.last, span.earliest, span.latest}) {
    // A negative time goes out as its two's complement, and the cast in span_from_frame brings it
    // back.
    put_le(frame, static_cast<std::uint64_t>(ms), 8);
  }
  return frame;
}

std::optional<Span> span_from_frame(std::string_view tail) {
  // The size is compared first because get_le does not check its bounds.
  if (tail.size() != span_frame_size || get_le(tail, 0, 4) != span_magic ||
      get_le(tail, 4, 4) != span_content || tail.substr(8, span_tag.size()) != span_tag) {
    return std::nullopt;
  }
  const auto time = [&](std::size_t i) {
    return static_cast<std::int64_t>(get_le(tail, 8 + span_tag.size() + 8 * i, 8));
  };
  Span span{time(0), time(1), time(2), time(3)};
  // Written by the writer, so always in order and in range; anything else is no span of ours.
  if (span.earliest < earliest_ms || span.latest > latest_ms || span.earliest > span.latest ||
      span.first < span.earliest || span.first > span.latest || span.last < span.earliest ||
      span.last > span.latest) {
    return std::nullopt;
  }
  return span;
}

std::string stamp_line(const Stamp& stamp) {
  std::string line = std::to_string(stamp.ms);
  line += ' ';
  line += std::to_string(stamp.count);
  line += '\n';
  return line;
}

Times parse_times(std::string_view text, std::int64_t start_ms) {
  Times times;
  std::int64_t previous_ms = start_ms;
  std::size_t at = 0;
  for (std::size_t number = 1;; ++number) {
    const std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) break;  // a torn last line, or none
    const std::string_view line = text.substr(at, newline - at);
    at = newline + 1;
    bool damaged = false;
    times.stamps.push_back(read_line(line, previous_ms, damaged));
    // A damaged line passes on the time it was given, so several in a row all take that of the
    // last good line.
    previous_ms = times.stamps.back().ms;
    if (damaged) times.damaged_lines.push_back(number);
  }
  times.complete_bytes = at;
  return times;
}

std::vector<Arrival> arrivals(const std::vector<Stamp>& stamps, std::uint64_t data_size,
                              std::int64_t start_ms) {
  std::vector<Arrival> runs;
  std::uint64_t at = 0;
  std::int64_t last_ms = start_ms;
  for (const Stamp& stamp : stamps) {
    if (at == data_size) break;
    // Set before an empty stamp is skipped, as its time still counts for bytes no stamp covers:
    // {1000, 10} and {2000, 0} over 15 bytes give [0, 10) at 1000 and [10, 15) at 2000.
    last_ms = stamp.ms;
    if (stamp.count == 0) continue;
    // The count is cut to what is left before it is added, so a huge one cannot overflow: at 80 of
    // 100 bytes, a count of 50 ends at 100.
    const std::uint64_t end = at + std::min(stamp.count, data_size - at);
    runs.push_back({at, end, stamp.ms});
    at = end;
  }
  if (at < data_size) {
    if (!runs.empty() && runs.back().ms == last_ms) {
      runs.back().end = data_size;
    } else {
      runs.push_back({at, data_size, last_ms});
    }
  }
  return runs;
}

std::optional<std::int64_t> stem_ms(std::string_view stem) {
  // YYYYmmddTHHMMSSZ
  if (stem.size() < 16 || stem[8] != 'T' || stem[15] != 'Z') return std::nullopt;
  const auto field = [&](std::size_t at, std::size_t width) {
    // Unsigned, so a '-' is refused as any other character that is no digit.
    return whole_number<unsigned>(stem.substr(at, width));
  };
  const auto year = field(0, 4);
  const auto month = field(4, 2);
  const auto day = field(6, 2);
  const auto hour = field(9, 2);
  const auto minute = field(11, 2);
  const auto second = field(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::tm parts{};
  // tm counts years from 1900 and months from 0: 2026 and 01 become 126 and 0.
  parts.tm_year = static_cast<int>(*year) - 1900;
  parts.tm_mon = static_cast<int>(*month) - 1;
  parts.tm_mday = static_cast<int>(*day);
  parts.tm_hour = static_cast<int>(*hour);
  parts.tm_min = static_cast<int>(*minute);
  parts.tm_sec = static_cast<int>(*second);
  // timegm takes the parts as UTC; mktime would read them in the machine's own time zone.
  return static_cast<std::int64_t>(timegm(&parts)) * 1000;
}

}  // namespace logfolder
