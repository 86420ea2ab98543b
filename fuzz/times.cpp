// The times file's parser, the span builder, and the reader's times of a plain times file.
// Input: the text of a times file, as a power cut or a user may leave it. The part is named
// after a fixed second, its bytes' start time when the text gives none.
// Checks: the span built from pieces of every size equals the one built whole, and the span of
// parse_times' stamps; the reader's span and its time of each byte agree with them; a torn last
// line is left out; every stamp prints as a line that parses back to it.
#include "times.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "names.hpp"
#include "stream.hpp"

namespace {

const std::string stem = "20261215T084425Z";
const std::int64_t start_ms = *logfolder::stem_ms(stem);

logfolder::Span span_of(const std::vector<logfolder::Stamp>& stamps) {
  if (stamps.empty()) return {start_ms, start_ms, start_ms, start_ms};
  logfolder::Span span{stamps.front().ms, stamps.back().ms, stamps.front().ms, stamps.front().ms};
  for (const auto& stamp : stamps) {
    span.earliest = std::min(span.earliest, stamp.ms);
    span.latest = std::max(span.latest, stamp.ms);
  }
  return span;
}

logfolder::Span built_in_pieces(std::string_view text, std::size_t piece) {
  logfolder::SpanBuilder builder(start_ms);
  for (std::size_t at = 0; at < text.size(); at += piece) builder.take(text.substr(at, piece));
  return builder.span();
}

// Bytes the stamps cover, if their counts add up without overflow.
bool covered_bytes(const std::vector<logfolder::Stamp>& stamps, std::uint64_t& total) {
  total = 0;
  for (const auto& stamp : stamps) {
    if (__builtin_add_overflow(total, stamp.count, &total)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFolder folder;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const logfolder::Times times = logfolder::parse_times(text, start_ms);
  const std::size_t last_newline = text.rfind('\n');
  FUZZ_CHECK(times.complete_bytes ==
             (last_newline == std::string_view::npos ? 0 : last_newline + 1));
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  FUZZ_CHECK(times.stamps.size() == lines);
  for (std::size_t i = 0; i < times.damaged_lines.size(); ++i) {
    FUZZ_CHECK(times.damaged_lines[i] >= 1 && times.damaged_lines[i] <= lines);
    FUZZ_CHECK(i == 0 || times.damaged_lines[i - 1] < times.damaged_lines[i]);
  }
  for (const auto& stamp : times.stamps) {
    const std::string line = logfolder::stamp_line(stamp);
    const logfolder::Times again = logfolder::parse_times(line, 0);
    FUZZ_CHECK(again.damaged_lines.empty() && again.stamps.size() == 1 &&
               again.stamps.front() == stamp && again.complete_bytes == line.size());
  }

  // The span: whole, in pieces of every size up to 64 bytes, and from the stamps.
  const logfolder::Span whole = built_in_pieces(text, text.empty() ? 1 : text.size());
  FUZZ_CHECK(whole == span_of(times.stamps));
  for (std::size_t piece = 1; piece < std::min<std::size_t>(text.size(), 64); ++piece) {
    FUZZ_CHECK(built_in_pieces(text, piece) == whole);
  }
  FUZZ_CHECK(logfolder::span_from_frame(logfolder::span_frame(whole)) == whole);

  // The runs of a part's bytes: in order, each non-empty, covering all of it.
  std::uint64_t covered = 0;
  const bool countable = covered_bytes(times.stamps, covered);
  const std::uint64_t data_size =
      countable ? std::min<std::uint64_t>(covered, std::uint64_t{1} << 40) + 3 : 1000;
  const auto runs = logfolder::arrivals(times.stamps, data_size, start_ms);
  std::uint64_t at = 0;
  for (const auto& run : runs) {
    FUZZ_CHECK(run.begin == at && run.end > run.begin);
    at = run.end;
  }
  FUZZ_CHECK(at == data_size);

  // The reader, from a real file: its span, and the time it gives each run's first and last byte.
  folder.put(logfolder::times_name(stem), text);
  FUZZ_CHECK(logfolder::part_span(folder.fd(), stem, true) == whole);
  const logfolder::Span ends = logfolder::part_span(folder.fd(), stem, false);
  FUZZ_CHECK(ends.first == whole.first && ends.last == whole.last);
  FUZZ_CHECK(ends.earliest >= whole.earliest && ends.latest <= whole.latest);
  if (countable) {
    const logfolder::PartTimes reader(folder.fd(), stem);
    FUZZ_CHECK(reader.covered() == covered);
    for (const auto& run : runs) {
      FUZZ_CHECK(reader.time_at(run.begin) == run.ms);
      FUZZ_CHECK(reader.time_at(run.end - 1) == run.ms);
    }
    if (!times.stamps.empty()) {
      FUZZ_CHECK(reader.first() == whole.first);
      FUZZ_CHECK(reader.earliest() == whole.earliest && reader.latest() == whole.latest);
    }
  }
  return 0;
}
