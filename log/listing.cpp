#include "listing.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "lock.hpp"
#include "names.hpp"
#include "posix_basics.hpp"
#include "reader.hpp"
#include "stream.hpp"

namespace taplog {
namespace {

using logfolder::LogFile;

// The bytes a part's data holds: its plain file's size, or what its compressed file's frame
// header says it holds (the writer gives the size when it compresses), whichever a read takes.
std::optional<std::uint64_t> stream_bytes(int dir, const LogFile& part) {
  std::string problem;  // an unreadable part is said when it is read, not in the list
  const auto file = logfolder::PartFile::open(dir, logfolder::plain_name(part.stem), problem);
  return file ? file->content_size() : std::nullopt;
}

// How long the kept stream spans, in the two largest units that say it: "59s", "1m01s",
// "4h12m", "31d05h"; "-" if nothing is kept or the clock went back between its ends.
std::string span_text(std::optional<logfolder::Millis> first,
                      std::optional<logfolder::Millis> last) {
  if (!first || !last || *last < *first) return "-";
  const long long seconds = (*last - *first) / 1000;
  std::array<char, 48> text{};
  if (seconds >= 86400) {
    std::snprintf(text.data(), text.size(), "%lldd%02lldh", seconds / 86400,
                  seconds % 86400 / 3600);
  } else if (seconds >= 3600) {
    std::snprintf(text.data(), text.size(), "%lldh%02lldm", seconds / 3600, seconds % 3600 / 60);
  } else if (seconds >= 60) {
    std::snprintf(text.data(), text.size(), "%lldm%02llds", seconds / 60, seconds % 60);
  } else {
    std::snprintf(text.data(), text.size(), "%llds", seconds);
  }
  return text.data();
}

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

int list_sources(const std::vector<Source>& sources, bool utc, int out) {
  int status = 0;
  std::size_t width = 4;
  for (const Source& source : sources) width = std::max(width, shown_label(source.label).size());
  const std::size_t stamp_width = 29;
  std::string text = padded("NAME", width) + "  " + padded("FIRST", stamp_width) + "  " +
                     padded("LAST", stamp_width) + "  " + padded("STREAM", 14) + "  " +
                     padded("ON DISK", 14) + "  " + padded("PARTS", 6) + "  " + padded("SPAN", 7) +
                     "  WRITER\n";
  for (const Source& source : sources) {
    const logfolder::Fd dir(open(source.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open()) {
      std::fprintf(stderr, "tapline-log: %s: %s\n", source.folder.c_str(), std::strerror(errno));
      status = 1;
      continue;
    }
    // The writer's own parts, as a read of the stream takes them.
    const logfolder::KeptParts kept = logfolder::kept_parts(dir.get());
    std::vector<LogFile> parts;
    for (const LogFile& log : kept.listing.logs) {
      if (kept.own.stems.contains(log.stem)) parts.push_back(log);
    }
    std::uint64_t disk = 0;
    std::uint64_t stream = 0;
    bool stream_known = true;
    for (const LogFile& part : parts) {
      disk += part.size;
      const auto bytes = stream_bytes(dir.get(), part);
      stream += bytes.value_or(0);
      stream_known = stream_known && bytes.has_value();
    }
    // The first part's first stamp and the last one's last: the ends of the files, no more.
    std::optional<logfolder::Millis> first_ms;
    std::optional<logfolder::Millis> last_ms;
    if (!parts.empty()) {
      first_ms = logfolder::part_span(dir.get(), parts.front().stem, false).first;
      last_ms = logfolder::part_span(dir.get(), parts.back().stem, false).last;
    }
    const std::string first = first_ms ? format_stamp(*first_ms, utc) : "-";
    const std::string last = last_ms ? format_stamp(*last_ms, utc) : "-";
    text += padded(shown_label(source.label), width) + "  " + padded(first, stamp_width) + "  " +
            padded(last, stamp_width) + "  " +
            padded((stream_known ? "" : ">=") + std::to_string(stream), 14) + "  " +
            padded(std::to_string(disk), 14) + "  " + padded(std::to_string(parts.size()), 6) +
            "  " + padded(span_text(first_ms, last_ms), 7) + "  " +
            (logfolder::probe_folder(dir.get()).held ? "writing" : "-") + "\n";
  }
  if (!tapline::write_all(out, text)) {
    std::fprintf(stderr, "tapline-log: cannot write the output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace taplog
