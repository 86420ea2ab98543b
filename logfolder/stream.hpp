// Reading the kept stream back: each part's bytes from its plain or its compressed file (one of
// them when a crash left both), and the arrival time of every byte from the times beside them.
// Everything here only reads; the writer may rotate and compress underneath.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder.hpp"
#include "record.hpp"
#include "times.hpp"

namespace logfolder {

// Milliseconds since the Unix epoch, UTC, as the writer's clock read them.
using Millis = std::int64_t;

// A file of a part, plain or compressed, read as the plain bytes it holds. A plain file that
// grows (the one being written) gives its new bytes at the next read.
class PartFile {
 public:
  // The file `plain_name` in the folder, else `plain_name` + ".zst" (also when the plain one is
  // shorter than the compressed one's frame says it holds). Nothing if neither is there
  // (`problem` left empty) or the one there cannot be read (`problem` says why). Never anything
  // but a regular file: a plain name on something else (a FIFO would hang the read) is passed
  // over for the compressed file, and `problem` says so.
  static std::unique_ptr<PartFile> open(int dir, const std::string& plain_name,
                                        std::string& problem);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Up to `size` bytes; 0 at the end (for now, if plain), -1 if the file is damaged or unreadable
  // (problem() says how).
  long read(char* buffer, std::size_t size);
  // Passes over up to `count` bytes; how many, fewer if the file ends (for now) or fails first.
  std::uint64_t skip(std::uint64_t count);
  bool compressed() const { return compressed_; }
  // The bytes a plain file holds now; nothing for a compressed one.
  std::optional<std::uint64_t> plain_size() const;
  // The plain bytes it holds: a plain file's size, or what its first compressed frame's header
  // says (the writer gives it); nothing if not known.
  std::optional<std::uint64_t> content_size() const;
  const std::string& name() const { return name_; }
  const std::string& problem() const { return problem_; }
  // For reads at an offset (pread), which leave read()'s place alone.
  int descriptor() const { return fd_.get(); }

 private:
  PartFile(Fd fd, std::string name, bool compressed);
  Fd fd_;
  std::string name_;
  bool compressed_ = false;
  ZSTD_DCtx* dctx_ = nullptr;  // made at the first read
  std::vector<char> in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool frame_done_ = true;  // between frames: the file may end here
  std::string problem_;
};

// A part's times, read as far as the file goes; read again for lines added since.
class PartTimes {
 public:
  // The times beside the part (plain, else compressed); none at all is no error, but times that
  // cannot be read are.
  PartTimes(int dir, const std::string& stem);
  // Reads what was added to a plain times file since; false once it found damage.
  void refresh();
  // The time of the byte at `offset` of the data, and the offset where the next time begins
  // (UINT64_MAX: none does).
  Millis time_at(std::uint64_t offset, std::uint64_t* next_change = nullptr) const;
  Millis first() const;
  // The earliest and latest time any byte may take.
  Millis earliest() const;
  Millis latest() const;
  bool found() const { return found_; }
  // Whether no time is earlier than one before it: then a window is one stretch of the part.
  bool ordered() const { return ordered_; }
  // How many bytes of the data the lines cover.
  std::uint64_t covered() const { return ends_.empty() ? 0 : ends_.back(); }
  // Where the bytes of the first stamp at or after `ms` begin (covered() if none).
  std::uint64_t offset_of(Millis ms) const;
  // The problems found since last asked.
  std::vector<std::string> take_problems() { return std::move(problems_); }
  // What was passed over with nothing lost (a plain name on something else beside the
  // compressed times, which were read): said, but no problem.
  std::vector<std::string> take_notes() { return std::move(notes_); }

 private:
  void take(std::string_view text);
  void take_line(std::string_view line);
  Millis stem_time_;
  Millis previous_ms_;     // the time of the line before: a damaged line takes it
  std::size_t lines_ = 0;  // read so far, for a damaged line's number
  std::unique_ptr<PartFile> file_;
  std::string partial_;  // a line not yet ended
  // Each stamp's time, and the offset its bytes end at (ascending).
  std::vector<Millis> times_;
  std::vector<std::uint64_t> ends_;
  std::vector<std::string> problems_;
  std::vector<std::string> notes_;
  bool damaged_ = false;  // told once per file
  bool ordered_ = true;
  bool found_ = false;
};

// What a reader takes for the stream. The writer's parts come from its record, which lists every
// part it made, in order, before the part's files exist: a listing of the folder alone misses
// parts made while it is taken, and may still see later ones. The listing, taken first, finds the
// files that carry the writer's names without being its parts.
struct KeptParts {
  Listing listing;                   // its problems and error, for the reader to tell
  OwnParts own;                      // the writer's parts, in stream order
  std::vector<std::string> foreign;  // stems of the other files with data, in name order
};
KeptParts kept_parts(int dir);

// The span of a part's times, reading as little of them as the files allow: the span frame at
// the end of a compressed times file; the first and last lines of a plain one, when only its
// first and last stamps are asked for (`bounds` false); else the whole file, read through with
// nothing kept but the span. Times that are missing or unreadable give what was read, or the
// part's start time, as a read of the part takes them; the read of the part tells why.
Span part_span(int dir, const std::string& stem, bool bounds);

// Takes a run of bytes that arrived at `time`; false to stop the reading.
using Sink = std::function<bool(std::string_view bytes, Millis time)>;

// One part's bytes from `offset` (where `data` stands) up to `limit` or as far as they go now,
// each run with its time; the offset reached. A problem is added to `problems`.
std::uint64_t read_part(PartFile& data, const PartTimes& times, std::uint64_t offset,
                        std::uint64_t limit, const Sink& sink, std::vector<std::string>& problems);

}  // namespace logfolder
