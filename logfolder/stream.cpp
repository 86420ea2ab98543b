#include "stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "names.hpp"

namespace logfolder {
namespace {

constexpr std::size_t chunk = std::size_t{64} * 1024;
// A stamp's line is "MS COUNT\n": 13 digits of a time in this century, a count of a few, 17 to 19
// bytes; a reservation for its stamps never goes beyond `most_reserved`.
constexpr std::uint64_t typical_line = 17;
constexpr std::uint64_t most_reserved = std::uint64_t{1} << 22;

Millis stem_start(std::string_view stem) {
  return stem_ms(stem).value_or(0);
}

// What the first frame's header of a compressed file says it holds; nothing if not known.
std::optional<std::uint64_t> frame_content_size(int fd) {
  std::array<char, 18> header{};  // the largest frame header
  const ssize_t n = pread(fd, header.data(), header.size(), 0);
  if (n <= 0) return std::nullopt;
  const unsigned long long size =
      ZSTD_getFrameContentSize(header.data(), static_cast<std::size_t>(n));
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

// Whether a compressed file beside a plain one of `plain_size` bytes holds more: then the plain
// one is a copy cut short, or what a power cut left of it, and the compressed one is the part.
bool compressed_holds_more(int dir, const std::string& compressed_name, std::uint64_t plain_size) {
  const Fd fd(openat(dir, compressed_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat info {};
  if (!fd.is_open() || fstat(fd.get(), &info) == -1 || !S_ISREG(info.st_mode)) return false;
  const auto size = frame_content_size(fd.get());
  return size && *size > plain_size;
}

}  // namespace

PartFile::PartFile(Fd fd, std::string name, bool compressed)
    : fd_(std::move(fd)), name_(std::move(name)) {
  if (compressed) {
    compressed_ = true;
    frame_done_ = false;  // an empty file is no compressed file
  }
}

PartFile::~PartFile() {
  ZSTD_freeDCtx(dctx_);
}

std::unique_ptr<PartFile> PartFile::open(int dir, const std::string& plain_name,
                                         std::string& problem) {
  problem.clear();
  for (const bool zst : {false, true}) {
    std::string file_name = zst ? plain_name + ".zst" : plain_name;
    // Non-blocking, and no link followed: whatever the name is on, the open returns at once.
    Fd fd(openat(dir, file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat info {};
    if (!fd.is_open()) {
      if (errno == ENOENT) continue;
      if (errno != ELOOP) {
        problem = file_name + ": " + std::strerror(errno);
        return nullptr;
      }
    } else if (fstat(fd.get(), &info) == -1) {
      problem = file_name + ": " + std::strerror(errno);
      return nullptr;
    } else if (S_ISREG(info.st_mode)) {
      // Both are complete while the writer compresses: the plain one is read, unless it is short.
      if (!zst && compressed_holds_more(dir, plain_name + ".zst",
                                        static_cast<std::uint64_t>(info.st_size))) {
        continue;
      }
      return std::unique_ptr<PartFile>(new PartFile(std::move(fd), std::move(file_name), zst));
    }
    problem = file_name + ": not a regular file: skipped";  // and the compressed one tried
  }
  return nullptr;
}

long PartFile::read(char* buffer, std::size_t size) {
  if (!problem_.empty()) return -1;
  auto read_some = [&](char* into, std::size_t most) {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), into, most);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  if (!compressed_) {
    const ssize_t n = read_some(buffer, size);
    if (n == -1) problem_ = name_ + ": " + std::strerror(errno);
    return n;
  }
  if (dctx_ == nullptr) {
    // At the first read: a file opened only for its span is never decompressed.
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) {
      problem_ = name_ + ": " + std::strerror(ENOMEM);
      return -1;
    }
    in_.resize(ZSTD_DStreamInSize());
  }
  bool flushing = false;  // zstd may hold more output than the last call took
  for (;;) {
    if (input_.pos == input_.size && !flushing) {
      const ssize_t n = read_some(in_.data(), in_.size());
      if (n == -1) {
        problem_ = name_ + ": " + std::strerror(errno);
        return -1;
      }
      if (n == 0) {
        if (frame_done_) return 0;
        problem_ = name_ + ": damaged: it ends in the middle of its compressed data";
        return -1;
      }
      input_ = {in_.data(), static_cast<std::size_t>(n), 0};
    }
    ZSTD_outBuffer output{buffer, size, 0};
    const std::size_t left = ZSTD_decompressStream(dctx_, &output, &input_);
    if (ZSTD_isError(left)) {
      problem_ = name_ + ": damaged: " + ZSTD_getErrorName(left);
      return -1;
    }
    frame_done_ = left == 0;
    flushing = output.pos == output.size;
    if (output.pos > 0) return static_cast<long>(output.pos);
  }
}

std::optional<std::uint64_t> PartFile::content_size() const {
  if (!compressed_) return plain_size();
  return frame_content_size(fd_.get());
}

std::optional<std::uint64_t> PartFile::plain_size() const {
  struct stat info {};
  if (compressed_ || fstat(fd_.get(), &info) == -1) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t PartFile::skip(std::uint64_t count) {
  std::uint64_t done = 0;
  if (!compressed_) {
    // Plain: a seek over what it holds now, to a place within its size, so within off_t.
    struct stat info {};
    const off_t at = lseek(fd_.get(), 0, SEEK_CUR);
    if (at != -1 && fstat(fd_.get(), &info) == 0 && info.st_size > at) {
      const auto step = std::min(count, static_cast<std::uint64_t>(info.st_size - at));
      if (lseek(fd_.get(), at + static_cast<off_t>(step), SEEK_SET) != -1) done = step;
    }
  }
  if (done == count) return done;
  std::vector<char> scratch(chunk);  // compressed, or grown since: read through
  while (done < count) {
    const long n = read(scratch.data(), std::min<std::uint64_t>(count - done, scratch.size()));
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

PartTimes::PartTimes(int dir, const std::string& stem)
    : stem_time_(stem_start(stem)), previous_ms_(stem_time_) {
  std::string problem;
  // cppcheck-suppress useInitializationList ; the open's problem is told below
  file_ = PartFile::open(dir, times_name(stem), problem);
  if (!problem.empty() && file_) notes_.push_back(problem);  // the compressed times read instead
  if (!problem.empty() && !file_) {
    problems_.push_back(problem + "; its bytes take the part's start time");
  }
  found_ = file_ != nullptr;
  if (file_) {
    // Room for about as many stamps as the text holds lines, taken at once: grown a line at a
    // time, the vectors of a large part cost more than its text.
    const std::uint64_t lines = file_->content_size().value_or(0) / typical_line;
    times_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(lines, most_reserved)));
    ends_.reserve(times_.capacity());
  }
  refresh();
}

void PartTimes::refresh() {
  if (!file_) return;
  std::vector<char> buffer(chunk);
  for (;;) {
    const long n = file_->read(buffer.data(), buffer.size());
    if (n < 0) {
      problems_.push_back(file_->problem());
      file_.reset();  // what was read stands; the rest of its bytes take the last time
      return;
    }
    if (n == 0) return;
    take({buffer.data(), static_cast<std::size_t>(n)});
  }
}

// Complete lines only: a last line without its newline is being written, or was torn by a crash.
// Taken where they lie in `text`, but for one a read cut in two.
void PartTimes::take(std::string_view text) {
  for_each_line(partial_, text, [this](std::string_view line) { take_line(line); });
}

void PartTimes::take_line(std::string_view line) {
  ++lines_;
  bool damaged = false;
  const Stamp stamp = read_line(line, previous_ms_, damaged);
  previous_ms_ = stamp.ms;
  if (damaged && !damaged_) {
    problems_.push_back(file_->name() + ": damaged: line " + std::to_string(lines_) +
                        " is not a time and a count");
    damaged_ = true;  // told once per file
  }
  const std::uint64_t end_offset = covered() + stamp.count;
  if (end_offset < stamp.count) return;  // an absurd count: would wrap around
  if (!times_.empty() && stamp.ms < times_.back()) ordered_ = false;
  times_.push_back(stamp.ms);
  ends_.push_back(end_offset);
}

Millis PartTimes::time_at(std::uint64_t offset, std::uint64_t* next_change) const {
  const auto stamp_end = std::upper_bound(ends_.begin(), ends_.end(), offset);
  if (next_change != nullptr) *next_change = stamp_end == ends_.end() ? UINT64_MAX : *stamp_end;
  if (stamp_end == ends_.end()) return times_.empty() ? stem_time_ : times_.back();
  return times_[static_cast<std::size_t>(stamp_end - ends_.begin())];
}

std::uint64_t PartTimes::offset_of(Millis ms) const {
  for (std::size_t i = 0; i < times_.size(); ++i) {
    if (times_[i] >= ms) return i == 0 ? 0 : ends_[i - 1];
  }
  return covered();
}

Millis PartTimes::first() const {
  return times_.empty() ? stem_time_ : times_.front();
}

Millis PartTimes::earliest() const {
  return times_.empty() ? stem_time_ : *std::min_element(times_.begin(), times_.end());
}

Millis PartTimes::latest() const {
  return times_.empty() ? stem_time_ : *std::max_element(times_.begin(), times_.end());
}

namespace {

// The first or the last complete line of a plain times file, from the `window` bytes at its start
// or its end; nothing if there the line is not whole, or not a stamp (damage: a line's time then
// depends on the lines before it).
std::optional<Millis> end_stamp(int fd, std::uint64_t size, bool last) {
  constexpr std::size_t window = 4096;
  std::string text(window, '\0');
  const std::uint64_t from = last && size > window ? size - window : 0;
  const ssize_t n = pread(fd, text.data(), window, static_cast<off_t>(from));
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  std::size_t begin = 0;
  std::size_t end = text.find('\n');
  if (last) {
    // The last newline ends the last complete line (a torn one after it is no stamp yet); the
    // one before it, or the file's start, begins it.
    end = text.rfind('\n');
    if (end == std::string::npos) return std::nullopt;
    const std::size_t before = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    if (before == std::string::npos && from > 0) return std::nullopt;
    begin = before == std::string::npos ? 0 : before + 1;
  }
  if (end == std::string::npos) return std::nullopt;
  const Times times = parse_times(std::string_view(text).substr(begin, end + 1 - begin), 0);
  if (times.stamps.size() != 1 || !times.damaged_lines.empty()) return std::nullopt;
  return times.stamps.front().ms;
}

}  // namespace

Span part_span(int dir, const std::string& stem, bool bounds) {
  const Millis start = stem_start(stem);
  std::string problem;
  const std::unique_ptr<PartFile> file = PartFile::open(dir, times_name(stem), problem);
  if (!file) return {start, start, start, start};
  struct stat info {};
  if (fstat(file->descriptor(), &info) == 0 && info.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (file->compressed() && size >= span_frame_size) {
      std::string tail(span_frame_size, '\0');
      const ssize_t n = pread(file->descriptor(), tail.data(), tail.size(),
                              static_cast<off_t>(size - span_frame_size));
      if (n == static_cast<ssize_t>(tail.size())) {
        if (const auto span = span_from_frame(tail)) return *span;
      }
    }
    if (!file->compressed() && !bounds) {
      const auto first = end_stamp(file->descriptor(), size, false);
      const auto last = end_stamp(file->descriptor(), size, true);
      if (first && last) return {*first, *last, std::min(*first, *last), std::max(*first, *last)};
    }
  }
  SpanBuilder builder(start);
  std::vector<char> buffer(chunk);
  for (;;) {
    const long n = file->read(buffer.data(), buffer.size());
    if (n <= 0) break;  // at the end, or what was read stands: the part's read says why
    builder.take({buffer.data(), static_cast<std::size_t>(n)});
  }
  return builder.span();
}

KeptParts kept_parts(int dir) {
  KeptParts kept;
  kept.listing = list_folder(dir);
  kept.own = own_parts(dir, kept.listing);  // after the listing: see KeptParts
  for (const LogFile& log : kept.listing.logs) {
    if (kept.own.stems.contains(log.stem)) continue;
    // Not in a record read after the listing saw it: removed since (its files gone), or not the
    // writer's.
    struct stat info {};
    const bool there =
        fstatat(dir, plain_name(log.stem).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
        fstatat(dir, compressed_name(log.stem).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (there || !kept.own.record.found) kept.foreign.push_back(log.stem);
  }
  return kept;
}

std::uint64_t read_part(PartFile& data, const PartTimes& times, std::uint64_t offset,
                        std::uint64_t limit, const Sink& sink, std::vector<std::string>& problems) {
  std::vector<char> buffer(chunk);
  while (offset < limit) {
    const long n = data.read(buffer.data(), std::min<std::uint64_t>(buffer.size(), limit - offset));
    if (n < 0) problems.push_back(data.problem());
    if (n <= 0) return offset;
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    while (!bytes.empty()) {
      std::uint64_t next = 0;
      const Millis time = times.time_at(offset, &next);
      const std::size_t run = std::min<std::uint64_t>(bytes.size(), next - offset);
      offset += run;
      if (!sink(bytes.substr(0, run), time)) return offset;
      bytes.remove_prefix(run);
    }
  }
  return offset;
}

}  // namespace logfolder
