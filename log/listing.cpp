#include "listing.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "names.hpp"
#include "posix_basics.hpp"
#include "reader.hpp"
#include "stream.hpp"

namespace taplog {
namespace {

using logfolder::LogFile;
using logfolder::Millis;

// The bytes a part's data holds: its plain file's size, or what its compressed file's frame
// header says it holds (the writer gives the size when it compresses).
std::optional<std::uint64_t> stream_bytes(int dir, const LogFile& part) {
  if (part.plain) return part.plain_size;
  const logfolder::Fd fd(
      openat(dir, logfolder::compressed_name(part.stem).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::nullopt;
  std::array<char, 18> header{};  // the largest frame header
  const ssize_t n = pread(fd.get(), header.data(), header.size(), 0);
  if (n <= 0) return std::nullopt;
  const unsigned long long size =
      ZSTD_getFrameContentSize(header.data(), static_cast<std::size_t>(n));
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

// The last time in a part's times: the end of a plain times file (its last whole line), or a
// compressed one read through (small beside its data); the stem's time if it has none.
Millis last_time(int dir, const LogFile& part) {
  if (part.times) {
    const logfolder::Fd fd(
        openat(dir, logfolder::times_name(part.stem).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.is_open() && part.times_size > 0) {
      std::array<char, 4096> tail{};
      const std::uint64_t from = part.times_size > tail.size() ? part.times_size - tail.size() : 0;
      const ssize_t n = pread(fd.get(), tail.data(), tail.size(), static_cast<off_t>(from));
      if (n > 0) {
        std::string_view text(tail.data(), static_cast<std::size_t>(n));
        text = text.substr(0, text.rfind('\n') + 1);  // a torn last line is no stamp
        if (!text.empty()) text.remove_suffix(1);
        const std::string_view line = text.substr(text.rfind('\n') + 1);
        const auto times = logfolder::parse_times(std::string(line) + "\n", 0);
        if (times.stamps.size() == 1 && times.damaged_lines.empty()) {
          return times.stamps.front().ms;
        }
      }
    }
  }
  const logfolder::PartTimes times(dir, part.stem);
  return times.covered() > 0 ? times.time_at(times.covered() - 1) : times.first();
}

// Whether a writer holds the folder now: its lock is taken.
bool held(int dir) {
  const logfolder::Fd lock(openat(dir, logfolder::lock_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lock.is_open()) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(lock.get(), F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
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
                     padded("ON DISK", 14) + "  " + padded("PARTS", 6) + "  WRITER\n";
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
      if (kept.own.stems.count(log.stem) > 0) parts.push_back(log);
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
    const std::string first =
        parts.empty()
            ? "-"
            : format_stamp(logfolder::PartTimes(dir.get(), parts.front().stem).first(), utc);
    const std::string last =
        parts.empty() ? "-" : format_stamp(last_time(dir.get(), parts.back()), utc);
    text += padded(shown_label(source.label), width) + "  " + padded(first, stamp_width) + "  " +
            padded(last, stamp_width) + "  " +
            padded((stream_known ? "" : ">=") + std::to_string(stream), 14) + "  " +
            padded(std::to_string(disk), 14) + "  " + padded(std::to_string(parts.size()), 6) +
            "  " + (held(dir.get()) ? "writing" : "-") + "\n";
  }
  if (!tapline::write_all(out, text)) {
    std::fprintf(stderr, "tapline-log: cannot write the output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace taplog
