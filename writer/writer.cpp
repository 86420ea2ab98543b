#include "writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compressor.hpp"
#include "figures.hpp"
#include "folder.hpp"
#include "hold.hpp"
#include "metrics.hpp"
#include "names.hpp"
#include "posix_basics.hpp"
#include "record.hpp"
#include "report.hpp"
#include "retention.hpp"
#include "times.hpp"

namespace tapwriter {

using logfolder::compressed_name;
using logfolder::compressed_times_name;
using logfolder::Fd;
using logfolder::free_bytes;
using logfolder::list_folder;
using logfolder::Listing;
using logfolder::LogFile;
using logfolder::next_stem;
using logfolder::note_in_record;
using logfolder::plain_name;
using logfolder::Stamp;
using logfolder::sync_folder;
using logfolder::times_name;
using logfolder::utc_day;
namespace {

constexpr std::size_t read_size = std::size_t{64} * 1024;
constexpr double retry_interval = 1.0;
// While writes fail, the input pipe is kept to a page: it holds bytes that were already taken
// from the controller, and the backlog should wait in the controller rather than in this
// machine's memory, where a power cut would lose it. Otherwise its usual size keeps the
// stream cheap.
constexpr int held_pipe_bytes = 4096;
// At the end, the compression under way may finish for this long; past it, it is undone and
// the next start does it, so that a stop stays well within the unit's stop timeout.
constexpr double end_compression_budget = 5.0;
// The metrics file is rewritten this often, as tapline's is: the stale-file alert expects it.
constexpr double publish_interval = 1.0;
// A trickle (input slower than this many bytes per gather_seconds) is left to gather in the
// pipe for that long before the next read: at a serial line's pace, one read and one write for
// four or five of tapline's passes rather than one for each, half the CPU. The bytes wait for
// the disk up to --sync anyway, and under 0.1 s, so their stamps stay within 0.1 s of when
// tapline wrote them. Faster input is read as it comes: it would fill the pipe meanwhile.
constexpr std::size_t trickle_bytes = 4096;
constexpr double gather_seconds = 0.08;
// Times lines a failing times file may hold back; past it, that part's times stop there.
constexpr std::size_t held_times_bytes = std::size_t{64} * 1024;

using tapline::monotonic_seconds;

struct OpenFile {
  Fd fd;
  std::string stem;  // cppcheck-suppress unusedStructMember ; used through std::optional
  std::uint64_t size = 0;
  std::uint64_t synced = 0;  // of size, as of the last fdatasync
  std::int64_t day = 0;
  // Its times: the stamp open, lines closed and not yet written, written and not yet synced.
  Fd times;
  std::optional<Stamp> stamp;
  std::string times_text;
  bool times_dirty = false;
  bool times_lost = false;  // no file, or lines dropped: no more lines, lest they cover wrong bytes
};

// The time the stream's bytes from `from` on were read at, up to the next arrival's.
struct Arrival {
  std::uint64_t from = 0;
  std::int64_t ms = 0;
};

struct Log {
  const Settings& settings;
  Fd dir;
  Troubles troubles;
  Compressor compressor;
  std::optional<OpenFile> file;
  bool dirty = false;  // written since the last fdatasync
  double last_sync = 0;
  // The newest file stays plain, for current and tail -F, until a newer one is opened.
  std::string newest_closed;
  Figures figures;
  // The parts this writer made and keeps, as its record in the folder lists them: the only
  // files it ever compresses, renames or removes, and the only names that count in naming.
  std::set<std::string> made;
  Fd lock;  // holds the folder
  // Said once each: limits that cannot be met, the clock behind the names, a foreign `current`.
  bool said_max_use = false;
  bool said_keep_free = false;
  bool said_clock = false;
  bool said_current = false;
  double blocked_since = -1;  // since the first failed write of the data held; -1: not blocked
  double blocked_before = 0;  // seconds blocked in earlier spells
  // The times of the bytes read and not yet written, oldest first; the last is the current
  // stamp's, which later reads share while it is younger than stamp_span_ms.
  std::deque<Arrival> arrivals;
  std::uint64_t read_bytes = 0;  // of the stream, in all
  std::uint64_t written_bytes = 0;

  Log(const Settings& s, Fd folder)
      : settings(s), dir(std::move(folder)), compressor(dir.get(), troubles) {}
};

std::time_t utc_now(const Log& log) {
  return std::time(nullptr) + log.settings.clock_offset;
}

// Milliseconds since the epoch, as the times files hold them.
std::int64_t wall_ms(const Log& log) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::int64_t>(now.tv_sec) + log.settings.clock_offset) * 1000 +
         now.tv_nsec / 1000000;
}

std::string path_of(const Log& log, const std::string& name) {
  return log.settings.folder + "/" + name;
}

// A read of n bytes, just now: under the current stamp, or a new one.
void note_read(Log& log, std::size_t n) {
  const std::int64_t now = wall_ms(log);
  if (log.arrivals.empty() || logfolder::opens_stamp(log.arrivals.back().ms, now)) {
    log.arrivals.push_back({log.read_bytes, now});
  }
  log.read_bytes += n;
}

void close_stamp(OpenFile& file) {
  if (!file.stamp) return;
  if (!file.times_lost && file.stamp->count > 0) {
    file.times_text += logfolder::stamp_line(*file.stamp);
  }
  file.stamp.reset();
}

// Appends the closed stamps' lines to the times file. Held while that fails, within reason.
void write_times(Log& log) {
  OpenFile& file = *log.file;
  if (file.times_text.empty() || file.times_lost) return;
  const ssize_t n = write(file.times.get(), file.times_text.data(), file.times_text.size());
  if (n > 0) {
    file.times_text.erase(0, static_cast<std::size_t>(n));
    file.times_dirty = true;
    if (file.times_text.empty()) {
      resolved(log.troubles, Topic::times, "writing times again");
    }
    return;
  }
  if (n == 0) errno = EIO;
  if (errno == EINTR) return;
  trouble(log.troubles, Topic::times,
          "cannot write " + path_of(log, times_name(file.stem)) + ": " + std::strerror(errno) +
              "; the data goes on, its times wait");
  if (file.times_text.size() > held_times_bytes) {
    tell("the times of " + plain_name(file.stem) + " end at byte " + std::to_string(file.size) +
         ": later bytes take the last time kept");
    file.times_lost = true;
    file.times_text.clear();
  }
}

// The n bytes just written to the open file counted under the times they were read at.
void count_times(Log& log, std::uint64_t n) {
  OpenFile& file = *log.file;
  while (n > 0) {
    // Those read before, all written: the next read's time takes over.
    while (log.arrivals.size() > 1 && log.arrivals[1].from <= log.written_bytes) {
      log.arrivals.pop_front();
    }
    const Arrival& current = log.arrivals.front();
    const std::uint64_t until = log.arrivals.size() > 1 ? log.arrivals[1].from : UINT64_MAX;
    const std::uint64_t piece = std::min(n, until - log.written_bytes);
    if (file.stamp && file.stamp->ms != current.ms) close_stamp(file);
    if (!file.stamp) file.stamp = Stamp{current.ms, 0};
    file.stamp->count += piece;
    log.written_bytes += piece;
    n -= piece;
  }
}

void sync_dir(Log& log) {
  if (sync_folder(log.dir.get())) {
    resolved(log.troubles, Topic::folder, "syncing the folder again");
  } else {
    trouble(log.troubles, Topic::folder,
            "cannot sync folder " + log.settings.folder + ": " + std::strerror(errno));
  }
}

// The times are synced with their data, at its pace: the open stamp's line goes with them.
void sync_times(Log& log) {
  OpenFile& file = *log.file;
  close_stamp(file);
  write_times(log);
  if (!file.times_dirty) return;
  if (fdatasync(file.times.get()) == 0) {
    file.times_dirty = false;
  } else {
    trouble(log.troubles, Topic::times,
            "cannot sync " + path_of(log, times_name(file.stem)) + ": " + std::strerror(errno) +
                "; trying again");
  }
}

bool is_removed(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_nlink == 0;
}

// The file being written, or the whole folder, removed under the writer (rm -r on the folder):
// said, and the folder made again so that the stream goes on into a new file there.
void notice_removal(Log& log) {
  if (log.file && is_removed(log.file->fd.get())) {
    tell(path_of(log, plain_name(log.file->stem)) + " was removed while being written: the " +
         std::to_string(log.file->size - log.file->synced) +
         " bytes written into it since its last sync are lost");
    log.made.erase(log.file->stem);
    log.file.reset();
    log.dirty = false;
  }
  if (!is_removed(log.dir.get())) return;
  if (!make_folder(log.settings.folder)) {
    trouble(log.troubles, Topic::folder,
            "folder " + log.settings.folder + " was removed and cannot be made again: " +
                std::strerror(errno) + "; trying again");
    return;
  }
  const Fd again(open(log.settings.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The same descriptor number: the compressor holds it too.
  if (!again.is_open() || dup3(again.get(), log.dir.get(), O_CLOEXEC) == -1) return;
  tell("folder " + log.settings.folder + " was removed while being written; made it again");
  for (const std::string& stem : log.made) log.compressor.forget(stem);
  log.made.clear();
  log.newest_closed.clear();
  Hold hold = hold_folder(log.dir.get());
  if (hold.taken_by_other) tell(held_message(log.settings.folder, hold));
  log.lock = std::move(hold.lock);
  logfolder::rewrite_record(log.dir.get(), log.made);
}

void sync_data(Log& log, double now) {
  log.last_sync = now;
  notice_removal(log);
  if (!log.file || !log.dirty) return;
  sync_times(log);
  if (fdatasync(log.file->fd.get()) == 0) {
    log.dirty = false;
    log.file->synced = log.file->size;
    ++log.figures.syncs;
    resolved(log.troubles, Topic::sync, "syncing " + plain_name(log.file->stem) + " again");
  } else {
    trouble(log.troubles, Topic::sync,
            "cannot sync " + path_of(log, plain_name(log.file->stem)) + ": " +
                std::strerror(errno) + "; trying again");
  }
}

// Retention's view of the writer's own parts, oldest first.
std::vector<Part> parts_of(const Log& log, const Listing& listing) {
  // While compressions fail, a closed file counts as it is: it may stay so for long.
  const bool compressing =
      log.settings.compress && !log.troubles.told.at(static_cast<std::size_t>(Topic::compress));
  std::vector<Part> parts;
  bool last_closed_plain = false;
  for (const LogFile& file : listing.logs) {
    if (!log.made.contains(file.stem)) continue;
    const bool open = log.file && file.stem == log.file->stem;
    const bool to_compress = log.settings.compress && file.plain && !file.compressed;
    parts.push_back({file.stem, file.size, !to_compress || (!open && !compressing), open});
    if (!open) last_closed_plain = to_compress;
  }
  // The last closed part, until it is compressed.
  auto last_closed = parts.rbegin();
  if (last_closed != parts.rend() && last_closed->newest) ++last_closed;
  if (last_closed != parts.rend() && last_closed_plain) last_closed->newest = true;
  return parts;
}

std::string kept_beyond(const Log& log, const std::vector<Part>& parts, std::size_t from) {
  std::string kept;
  for (std::size_t i = from; i < parts.size(); ++i) {
    const bool open = log.file && parts[i].stem == log.file->stem;
    kept += (kept.empty() ? "" : ", ") + plain_name(parts[i].stem) + " (" +
            std::to_string(parts[i].size) + " bytes, " +
            (open ? "being written" : "closed, to be compressed first") + ")";
  }
  return "keeping " + kept + " beyond it";
}

// Removes the writer's oldest parts for as long as a limit is crossed, and nothing else: never
// the newest data, never a file it did not make.
void prune(Log& log) {
  const Limits limits{log.settings.keep, log.settings.max_use, log.settings.keep_free};
  const std::vector<Part> parts = parts_of(log, list_folder(log.dir.get()));
  const std::uint64_t free = free_bytes(log.dir.get());
  const Verdict verdict = decide_retention(parts, limits, free);
  for (std::size_t i = 0; i < verdict.remove; ++i) {
    const std::string& stem = parts[i].stem;
    log.compressor.forget(stem);
    bool failed = false;
    // The times first: a crash in between leaves data whose bytes take the part's start time,
    // rather than times without data.
    for (const std::string& name :
         {times_name(stem), compressed_times_name(stem), plain_name(stem), compressed_name(stem)}) {
      failed |= unlinkat(log.dir.get(), name.c_str(), 0) == -1 && errno != ENOENT;
    }
    sync_dir(log);
    if (failed) return;  // cannot remove it: no use going on to newer ones now
    // Once its files are gone: a crash before this leaves a stem with no files, dropped at start.
    note_in_record(log.dir.get(), '-', stem);
    log.made.erase(stem);
  }
  // The newest data stays even beyond a limit: said once, with what is kept.
  if (verdict.remove == parts.size()) return;  // nothing kept: nothing to say yet
  if (!parts[verdict.remove].newest) return;   // the rest waits for a compression
  const bool too_small =
      limits.max_use != 0 && std::any_of(parts.begin(), parts.end(), [&](const Part& part) {
        return part.settled && part.size > limits.max_use;
      });
  if ((verdict.over_max_use || too_small) && !log.said_max_use) {
    log.said_max_use = true;
    tell("--max-use " + std::to_string(limits.max_use) + " bytes cannot hold even one file: " +
         kept_beyond(log, parts, verdict.remove) + "; the newest data is never removed");
  }
  if (verdict.over_keep_free && !log.said_keep_free) {
    log.said_keep_free = true;
    tell("--keep-free " + std::to_string(limits.keep_free) + " bytes cannot be met (" +
         std::to_string(free_bytes(log.dir.get())) + " bytes free): " +
         kept_beyond(log, parts, verdict.remove) + "; the newest data is never removed");
  }
}

void close_file(Log& log, double now) {
  if (!log.file) return;
  sync_data(log, now);
  if (!log.file) return;  // it was removed
  sync_times(log);        // also when the data had nothing new to sync
  if (!log.file->times_text.empty()) {
    tell("the times of " + plain_name(log.file->stem) +
         " end early: later bytes take the last time kept");
  }
  log.newest_closed = log.file->stem;
  log.file.reset();
}

// Whether `current` is the writer's link: missing, or a link to one of its names.
bool current_is_ours(const Log& log, const char* name) {
  struct stat info {};
  if (fstatat(log.dir.get(), name, &info, AT_SYMLINK_NOFOLLOW) == -1) return errno == ENOENT;
  if (!S_ISLNK(info.st_mode)) return false;
  std::array<char, 256> target{};
  const ssize_t n = readlinkat(log.dir.get(), name, target.data(), target.size() - 1);
  return n > 0 && logfolder::parse_name(std::string_view(target.data(), n)).has_value();
}

// `current` names the newest file; replaced by a rename, so it never goes missing. Anything
// else by that name (a file, a folder, another link) is left as it is.
void point_current(Log& log) {
  const char* next = logfolder::current_temporary_name;
  if (!current_is_ours(log, logfolder::current_name)) {
    if (!log.said_current) {
      log.said_current = true;
      tell(path_of(log, logfolder::current_name) +
           " is not the writer's link to the newest file: left as it is");
    }
    return;
  }
  if (current_is_ours(log, next)) unlinkat(log.dir.get(), next, 0);
  if (symlinkat(plain_name(log.file->stem).c_str(), log.dir.get(), next) == 0 &&
      renameat(log.dir.get(), next, log.dir.get(), logfolder::current_name) == 0) {
    sync_dir(log);
  }
}

// Whether any file bears one of the part's names: a stem is never shared with a foreign file.
bool stem_taken(const Log& log, const std::string& stem) {
  struct stat info {};
  for (const std::string& name :
       {plain_name(stem), compressed_name(stem), times_name(stem), compressed_times_name(stem)}) {
    if (fstatat(log.dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return true;
    }
  }
  return false;
}

// A new file, never an existing one: named after the time, after every part the writer made.
// It is in the record before it exists, so that it is never taken for a foreign file.
bool open_file(Log& log) {
  notice_removal(log);
  std::string newest = log.made.empty() ? "" : *log.made.rbegin();
  for (;;) {
    const std::time_t now = utc_now(log);
    const std::string stem = next_stem(now, newest);
    if (!log.said_clock && stem.compare(0, 16, logfolder::stem_at(now)) > 0) {
      log.said_clock = true;
      tell("the clock (" + logfolder::stem_at(now) + ") is behind the newest file's name (" +
           newest + "): the next files are named after it, to keep the names in stream order");
    }
    if (stem_taken(log, stem)) {
      newest = stem;
      continue;
    }
    if (!note_in_record(log.dir.get(), '+', stem)) return false;
    log.made.insert(stem);
    const int fd = openat(log.dir.get(), plain_name(stem).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
    if (fd == -1) {
      const int error = errno;
      log.made.erase(stem);
      note_in_record(log.dir.get(), '-', stem);
      errno = error;
      if (error != EEXIST) return false;
      newest = stem;  // made by someone else just now
      continue;
    }
    log.file.emplace();
    log.file->fd = Fd(fd);
    log.file->stem = stem;
    log.file->day = utc_day(now);
    break;
  }
  log.file->times = Fd(openat(log.dir.get(), times_name(log.file->stem).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640));
  if (!log.file->times.is_open()) {
    tell("cannot create " + path_of(log, times_name(log.file->stem)) + ": " + std::strerror(errno) +
         "; its bytes take the part's start time");
    log.file->times_lost = true;
  }
  sync_dir(log);
  point_current(log);
  if (log.settings.compress && !log.newest_closed.empty()) {
    log.compressor.enqueue(log.newest_closed);
  }
  log.newest_closed.clear();
  prune(log);
  return true;
}

bool rotation_due(const Log& log) {
  if (log.settings.rotate_daily) return utc_day(utc_now(log)) != log.file->day;
  return log.file->size >= log.settings.rotate_size;
}

// Writes as much of data as goes; the count written. On a failure, `failed` says why.
std::size_t put(Log& log, const char* data, std::size_t size, double now, std::string& failed) {
  std::size_t done = 0;
  while (done < size) {
    if (log.file && rotation_due(log)) close_file(log, now);
    if (!log.file && !open_file(log)) {
      failed = "cannot open a new file in " + log.settings.folder + ": " + std::strerror(errno);
      break;
    }
    std::size_t room = size - done;
    if (!log.settings.rotate_daily) {
      room = std::min<std::uint64_t>(room, log.settings.rotate_size - log.file->size);
    }
    const ssize_t n = write(log.file->fd.get(), data + done, room);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      failed =
          "cannot write " + path_of(log, plain_name(log.file->stem)) + ": " + std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
    count_times(log, static_cast<std::uint64_t>(n));
    log.file->size += static_cast<std::uint64_t>(n);
    log.figures.bytes_written += static_cast<std::uint64_t>(n);
    log.dirty = true;
  }
  return done;
}

// Which parts are the writer's: its record, less the stems whose files are all gone. A folder
// with no record (new, or written by an earlier version, which kept none) counts as the
// earlier version's when `current` is its link: the log files there are taken as made.
void take_record(Log& log, const Listing& listing) {
  if (auto record = logfolder::read_record(log.dir.get())) {
    log.made = std::move(*record);
  } else if (struct stat info{};
             fstatat(log.dir.get(), logfolder::current_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
             current_is_ours(log, logfolder::current_name) && !listing.logs.empty()) {
    for (const LogFile& file : listing.logs) log.made.insert(file.stem);
    tell("no record of what was written in " + log.settings.folder + ": taking its " +
         std::to_string(log.made.size()) +
         " log files as an earlier tapline-writer's, to compress and remove as its own");
  }
  std::set<std::string> present;
  for (const LogFile& file : listing.logs) present.insert(file.stem);
  for (const LogFile& file : listing.orphan_times) present.insert(file.stem);
  std::erase_if(log.made, [&](const std::string& stem) { return !present.contains(stem); });
  logfolder::rewrite_record(log.dir.get(), log.made);  // compacted, and there from now on
}

// What a crash left half done: a compression's temporaries go (its plain files are still there),
// and so do plain files whose part is compressed (its data renamed: its times were before), times
// compressed ahead of their data (the plain ones are complete), an empty part and times without
// data. Plain parts left are compressed, but for the newest, which waits for a newer file. Only
// the writer's own parts.
void recover(Log& log) {
  Listing listing = list_folder(log.dir.get());
  take_record(log, listing);
  bool changed = false;
  auto remove = [&](const std::string& name) {
    changed |= unlinkat(log.dir.get(), name.c_str(), 0) == 0;
  };
  for (const std::string& name : listing.temporaries) {
    const auto parts = logfolder::parse_name(name);
    if (parts && log.made.contains(parts->stem)) remove(name);
  }
  for (const LogFile& orphan : listing.orphan_times) {
    if (!log.made.contains(orphan.stem)) continue;
    remove(times_name(orphan.stem));
    remove(compressed_times_name(orphan.stem));
    note_in_record(log.dir.get(), '-', orphan.stem);
    log.made.erase(orphan.stem);
  }
  std::erase_if(listing.logs, [&](const LogFile& file) { return !log.made.contains(file.stem); });
  for (const LogFile& file : listing.logs) {
    if (file.compressed) {
      if (file.plain) remove(plain_name(file.stem));
      if (file.times && file.compressed_times) remove(times_name(file.stem));
      continue;
    }
    if (file.times && file.compressed_times) remove(compressed_times_name(file.stem));
    if (file.plain_size == 0) {  // created just before a crash: it holds nothing
      remove(times_name(file.stem));
      remove(plain_name(file.stem));
    } else if (file.stem == listing.logs.back().stem) {
      log.newest_closed = file.stem;
    } else if (file.plain && log.settings.compress) {
      log.compressor.enqueue(file.stem);
    }
  }
  if (changed) sync_dir(log);
  prune(log);
}

int milliseconds_until(double when, double now) {
  return static_cast<int>(std::clamp(std::ceil((when - now) * 1000), 0.0, 60000.0));
}

// The metrics file, if TAPLINE_METRICS names one.
struct Published {
  std::optional<metrics::Target> target = metrics::target_from_environment("tapline-writer");
  double next = 0;  // monotonic seconds
};

enum class Update { when_due, now };

// Rewrites the metrics file: at the first call, when publish_interval has passed, or at once.
// Called only between writes, with everything that could be written written.
void publish_figures(Log& log, Published& published, double now, Update when) {
  if (!published.target || (when == Update::when_due && now < published.next)) return;
  published.next = now + publish_interval;
  const Listing listing = list_folder(log.dir.get());
  log.figures.files = 0;
  log.figures.used_bytes = 0;
  for (const LogFile& file : listing.logs) {
    if (!log.made.contains(file.stem)) continue;
    ++log.figures.files;
    log.figures.used_bytes += file.size;
  }
  log.figures.blocked_seconds =
      log.blocked_before + (log.blocked_since >= 0 ? now - log.blocked_since : 0);
  metrics::publish(*published.target, figures_text(log.settings.folder, log.figures));
}

}  // namespace

int run(const Settings& settings, int input) {
  if (!make_folder(settings.folder)) {
    tell("folder " + settings.folder + ": cannot make it: " + std::strerror(errno));
    return 78;
  }
  Fd folder(open(settings.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) {
    tell("folder " + settings.folder + ": " + std::strerror(errno));
    return 78;
  }
  Hold hold = hold_folder(folder.get());
  if (!hold.lock.is_open()) {
    tell(hold.taken_by_other
             ? held_message(settings.folder, hold)
             : "folder " + settings.folder + ": cannot lock it: " + std::strerror(errno));
    return 78;
  }
  Log log(settings, std::move(folder));
  log.lock = std::move(hold.lock);
  recover(log);
  std::uint64_t compressed = log.compressor.finished();
  bool read_failed = false;
  Published published;

  std::vector<char> buffer(read_size);
  std::size_t begin = 0;  // buffer[begin, end) is held: read, not yet written
  std::size_t end = 0;
  bool input_ended = false;
  const int usual_pipe_size = fcntl(input, F_GETPIPE_SZ);  // -1: no pipe
  int pipe_size = usual_pipe_size;
  double next_try = 0;
  double next_read = 0;  // after a trickle, the input rests until then
  double last_read = monotonic_seconds();
  log.last_sync = monotonic_seconds();

  for (;;) {
    double now = monotonic_seconds();
    if (begin < end && now >= next_try) {
      std::string failed;
      begin += put(log, buffer.data() + begin, end - begin, now, failed);
      if (begin < end) {
        // Refused while the pipe holds more than a page: tried again at each retry.
        if (pipe_size > held_pipe_bytes && fcntl(input, F_SETPIPE_SZ, held_pipe_bytes) != -1) {
          pipe_size = held_pipe_bytes;
        }
        trouble(log.troubles, Topic::write,
                failed + "; holding " + std::to_string(end - begin) +
                    " bytes and reading no more until they are written, trying again every second");
        prune(log);  // only as far as the limits say: never more to make room
        next_try = now + retry_interval;
        if (log.blocked_since < 0) log.blocked_since = now;
      } else {
        resolved(log.troubles, Topic::write, "writing again; everything held is written");
        if (log.blocked_since >= 0) {
          log.blocked_before += now - log.blocked_since;
          log.blocked_since = -1;
        }
        if (pipe_size == held_pipe_bytes && usual_pipe_size > held_pipe_bytes &&
            fcntl(input, F_SETPIPE_SZ, usual_pipe_size) != -1) {
          pipe_size = usual_pipe_size;
        }
      }
      if (log.file) write_times(log);
    }
    const bool holding = begin < end;
    if (!holding) begin = end = 0;
    if (log.dirty && now - log.last_sync >= settings.sync_seconds) {
      sync_data(log, now);
      prune(log);  // the open file grows towards the limits too
    }
    log.figures.held_bytes = end - begin;
    publish_figures(log, published, now, Update::when_due);
    if (input_ended && !holding) break;

    int timeout = -1;
    if (log.compressor.ready(now)) {
      timeout = 0;
    } else {
      auto sooner = [&](double when) {
        const int ms = milliseconds_until(when, now);
        timeout = timeout == -1 ? ms : std::min(timeout, ms);
      };
      if (holding) sooner(next_try);
      if (!holding && !input_ended && now < next_read) sooner(next_read);
      if (log.dirty) sooner(log.last_sync + settings.sync_seconds);
      if (!log.compressor.idle()) sooner(now + retry_interval);
      // Also while the input is quiet or not read at all: the file must not go stale.
      if (published.target) sooner(published.next);
    }
    pollfd wait{input, POLLIN, 0};
    // While holding, the input is not even looked at: the pipe fills and tapline waits.
    const bool look = !holding && !input_ended && now >= next_read;
    const int ready = poll(&wait, look ? 1 : 0, timeout);
    if (ready > 0) {
      const ssize_t n = read(input, buffer.data(), buffer.size());
      if (n > 0) {
        end = static_cast<std::size_t>(n);
        note_read(log, end);
        const double read_at = monotonic_seconds();
        if (static_cast<double>(end) * gather_seconds <
            static_cast<double>(trickle_bytes) * (read_at - last_read)) {
          next_read = read_at + gather_seconds;
        }
        last_read = read_at;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n == -1) {
          tell("cannot read standard input: " + std::string(std::strerror(errno)));
          read_failed = true;
        }
        input_ended = true;
      }
    }
    now = monotonic_seconds();
    log.compressor.step(now);
    if (log.compressor.finished() != compressed) {
      compressed = log.compressor.finished();
      prune(log);  // a compressed file now counts as it stays
    }
  }

  // A stop removes nothing: the limits are checked again at the next start.
  close_file(log, monotonic_seconds());
  // Without compression there is nothing queued: straight to the last figures.
  const double give_up = monotonic_seconds() + end_compression_budget;
  while (!log.compressor.idle()) {
    const double now = monotonic_seconds();
    publish_figures(log, published, now, Update::when_due);
    if (now >= give_up) break;
    if (!log.compressor.ready(now)) {
      poll(nullptr, 0, milliseconds_until(std::min(give_up, now + retry_interval), now));
      continue;
    }
    log.compressor.step(now);
  }
  log.compressor.abandon();  // whatever is left stays plain for the next start
  publish_figures(log, published, monotonic_seconds(), Update::now);
  return read_failed ? unreadable_input : 0;
}

}  // namespace tapwriter
