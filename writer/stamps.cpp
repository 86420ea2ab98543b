#include "stamps.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "names.hpp"

namespace tapwriter {

using logfolder::plain_name;
using logfolder::times_name;

namespace {

// Times lines a failing times file may hold back; past it, that part's times stop there.
constexpr std::size_t held_times_bytes = std::size_t{64} * 1024;

void close_stamp(OpenFile& file) {
  if (!file.stamp) return;
  if (!file.times_lost && file.stamp->count > 0) {
    file.times_text += logfolder::stamp_line(*file.stamp);
  }
  file.stamp.reset();
}

}  // namespace

// A read of n bytes, just now: under the current stamp, or a new one.
void note_read(Log& log, std::size_t n) {
  const std::int64_t now = wall_ms();
  if (log.arrivals.empty() || logfolder::opens_stamp(log.arrivals.back().ms, now)) {
    log.arrivals.push_back({log.read_bytes, now});
  }
  log.read_bytes += n;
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

}  // namespace tapwriter
