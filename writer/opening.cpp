#include "opening.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "names.hpp"
#include "parts.hpp"
#include "pruning.hpp"
#include "record.hpp"
#include "stamps.hpp"
#include "syncing.hpp"

namespace tapwriter {

using logfolder::compressed_name;
using logfolder::compressed_times_name;
using logfolder::next_stem;
using logfolder::note_in_record;
using logfolder::plain_name;
using logfolder::times_name;
using logfolder::utc_day;

namespace {

// `current` names the newest file (that of stem); replaced by a rename, so it never goes
// missing. Anything else by that name (a file, a folder, another link) is left as it is.
void point_current(Log& log, const std::string& stem) {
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
  if (symlinkat(plain_name(stem).c_str(), log.dir.get(), next) == 0 &&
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

bool rotation_due(const Log& log) {
  if (log.settings.rotate_daily) return utc_day(utc_now()) != log.file->day;
  return log.file->size >= log.settings.rotate_size;
}

}  // namespace

void close_file(Log& log, double now) {
  if (!log.file) return;
  sync_data(log, now, Due::at_close);
  if (!log.file) return;  // it was removed
  sync_times(log);        // also when the data had nothing new to sync
  if (!log.file->times_text.empty()) {
    tell("the times of " + plain_name(log.file->stem) +
         " end early: later bytes take the last time kept");
  }
  log.newest_closed = log.file->stem;
  note_closed(log, log.file->stem, open_part_size(log));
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

// A new file, never an existing one: named after the time, after every part the writer made.
// It is in the record before it exists, so that it is never taken for a foreign file.
bool open_file(Log& log) {
  notice_removal(log);
  std::string newest = log.made.empty() ? "" : *log.made.rbegin();
  for (;;) {
    const std::time_t now = utc_now();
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
    auto part = logfolder::create_part(log.dir.get(), stem);
    if (!part) {
      if (errno != EEXIST) return false;
      newest = stem;  // made by someone else just now
      continue;
    }
    log.made.insert(stem);
    log.file.emplace();
    log.file->fd = std::move(part->data);
    log.file->times = std::move(part->times);
    log.file->stem = stem;
    log.file->day = utc_day(now);
    if (!log.file->times.is_open()) {
      tell("cannot create " + path_of(log, times_name(stem)) + ": " +
           std::strerror(part->times_error) + "; its bytes take the part's start time");
      log.file->times_lost = true;
    }
    break;
  }
  sync_dir(log);
  point_current(log, log.file->stem);
  note_opened(log);
  prune(log);
  return true;
}

namespace {

// The open part, while it is still empty (opened at the start, and the input ended or a day
// ended before its first byte): it goes, rather than stay in the stream as an empty part.
// False if it could not be removed: recovery removes an empty part at the next start.
bool drop_empty_file(Log& log) {
  const std::string stem = log.file->stem;
  log.file.reset();
  bool failed = false;
  for (const std::string& name : {times_name(stem), plain_name(stem)}) {
    failed |= unlinkat(log.dir.get(), name.c_str(), 0) == -1 && errno != ENOENT;
  }
  sync_dir(log);
  if (failed) return false;
  note_in_record(log.dir.get(), '-', stem);
  log.made.erase(stem);
  return true;
}

}  // namespace

// Writes as much of data as goes; the count written. On a failure, `failed` says why.
std::size_t put(Log& log, const char* data, std::size_t size, double now, std::string& failed) {
  std::size_t done = 0;
  while (done < size) {
    if (log.file && rotation_due(log)) {
      if (log.file->size == 0) {
        drop_empty_file(log);
      } else {
        close_file(log, now);
      }
    }
    if (!log.file && !open_file(log)) {
      failed = "cannot open a new file in " + log.settings.folder + ": " + std::strerror(errno);
      break;
    }
    // The part before this one stays plain for `current` and tail -F until this one has a byte:
    // a part opened at the start may end empty, and `current` go back to that one.
    if (log.file->size == 0 && !log.newest_closed.empty()) {
      if (log.settings.compress) log.compressor.enqueue(log.newest_closed);
      log.newest_closed.clear();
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

void end_file(Log& log, double now) {
  if (!log.file || log.file->size > 0) {
    close_file(log, now);
    return;
  }
  if (!drop_empty_file(log)) return;  // it stays the newest
  if (!log.newest_closed.empty()) {
    point_current(log, log.newest_closed);
  } else if (current_is_ours(log, logfolder::current_name)) {
    unlinkat(log.dir.get(), logfolder::current_name, 0);  // it led to the empty part
    sync_dir(log);
  }
}

}  // namespace tapwriter
