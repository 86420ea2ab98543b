// The span frame at the end of a compressed times file, as a full disk or a power cut may leave
// it. Input: a compressed times file, or its last bytes.
// Checks: a frame taken for a span is one the writer could have written (its times in order) and
// writes back to the same bytes; the reader's span of the file is the frame's, or, without a
// frame of ours, that of the text the file gives when read through (if it is not damaged).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "names.hpp"
#include "stream.hpp"
#include "times.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFolder folder;

  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::string_view tail =
      file.substr(file.size() - std::min(file.size(), logfolder::span_frame_size));
  FUZZ_CHECK(!logfolder::span_from_frame(file.substr(0, logfolder::span_frame_size - 1)));

  const auto span = logfolder::span_from_frame(tail);
  if (span) {
    FUZZ_CHECK(span->earliest <= span->first && span->first <= span->latest);
    FUZZ_CHECK(span->earliest <= span->last && span->last <= span->latest);
    FUZZ_CHECK(logfolder::span_frame(*span) == tail);
  }

  // The reader: the frame's span, else the text read through as far as it goes (zstd passes
  // over a skippable frame, ours or not).
  const std::string stem = "20261215T084425Z";
  folder.put(logfolder::compressed_times_name(stem), file);
  logfolder::SpanBuilder text(*logfolder::stem_ms(stem));
  std::string problem;
  const auto times = logfolder::PartFile::open(folder.fd(), logfolder::times_name(stem), problem);
  FUZZ_CHECK(times && times->compressed());
  std::string buffer(4096, '\0');
  long n = 0;
  while ((n = times->read(buffer.data(), buffer.size())) > 0) {
    FUZZ_CHECK(static_cast<std::size_t>(n) <= buffer.size());
    text.take(std::string_view(buffer).substr(0, static_cast<std::size_t>(n)));
  }
  FUZZ_CHECK((n == 0) == times->problem().empty());
  // Of a damaged frame, zstd gives more or less of its text depending on the room it is given
  // to write it in (the readers all read alike, in 64 KiB): a damaged file's span is only read.
  for (const bool bounds : {false, true}) {
    const logfolder::Span read = logfolder::part_span(folder.fd(), stem, bounds);
    if (span || n == 0) FUZZ_CHECK(read == span.value_or(text.span()));
  }
  return 0;
}
