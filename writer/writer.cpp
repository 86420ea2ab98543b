#include "writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "compressor.hpp"
#include "figures.hpp"
#include "folder.hpp"
#include "metrics.hpp"
#include "names.hpp"
#include "posix_basics.hpp"
#include "report.hpp"
#include "retention.hpp"

namespace tapwriter {

using logfolder::compressed_name;
using logfolder::Fd;
using logfolder::free_bytes;
using logfolder::list_folder;
using logfolder::Listing;
using logfolder::LogFile;
using logfolder::next_stem;
using logfolder::plain_name;
using logfolder::sync_folder;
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

using tapline::monotonic_seconds;

struct OpenFile {
  Fd fd;
  std::string stem;  // cppcheck-suppress unusedStructMember ; used through std::optional
  std::uint64_t size = 0;
  std::int64_t day = 0;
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
  double blocked_since = -1;  // since the first failed write of the data held; -1: not blocked
  double blocked_before = 0;  // seconds blocked in earlier spells

  Log(const Settings& s, Fd folder)
      : settings(s), dir(std::move(folder)), compressor(dir.get(), troubles) {}
};

std::time_t utc_now(const Log& log) {
  return std::time(nullptr) + log.settings.clock_offset;
}

std::string path_of(const Log& log, const std::string& name) {
  return log.settings.folder + "/" + name;
}

void sync_dir(Log& log) {
  if (sync_folder(log.dir.get())) {
    resolved(log.troubles, Topic::folder, "syncing the folder again");
  } else {
    trouble(log.troubles, Topic::folder,
            "cannot sync folder " + log.settings.folder + ": " + std::strerror(errno));
  }
}

void sync_data(Log& log, double now) {
  log.last_sync = now;
  if (!log.file || !log.dirty) return;
  if (fdatasync(log.file->fd.get()) == 0) {
    log.dirty = false;
    ++log.figures.syncs;
    resolved(log.troubles, Topic::sync, "syncing " + plain_name(log.file->stem) + " again");
  } else {
    trouble(log.troubles, Topic::sync,
            "cannot sync " + path_of(log, plain_name(log.file->stem)) + ": " +
                std::strerror(errno) + "; trying again");
  }
}

// Removes the oldest closed files for as long as a limit is crossed, and nothing else.
void prune(Log& log) {
  const Limits limits{log.settings.keep, log.settings.max_use, log.settings.keep_free};
  const std::string open_stem = log.file ? log.file->stem : "";
  for (;;) {
    const Listing listing = list_folder(log.dir.get());
    if (files_over_limits(listing.logs, open_stem, limits, free_bytes(log.dir.get())) == 0) return;
    const LogFile& oldest = listing.logs.front();
    log.compressor.forget(oldest.stem);
    bool removed = false;
    for (const std::string& name : {plain_name(oldest.stem), compressed_name(oldest.stem)}) {
      removed |= unlinkat(log.dir.get(), name.c_str(), 0) == 0;
    }
    sync_dir(log);
    if (!removed) return;  // cannot remove it: no use trying again and again now
  }
}

void close_file(Log& log, double now) {
  if (!log.file) return;
  sync_data(log, now);
  log.newest_closed = log.file->stem;
  log.file.reset();
}

// `current` names the newest file; replaced by a rename, so it never goes missing.
void point_current(Log& log) {
  const char* next = ".current.new";
  unlinkat(log.dir.get(), next, 0);
  if (symlinkat(plain_name(log.file->stem).c_str(), log.dir.get(), next) == 0 &&
      renameat(log.dir.get(), next, log.dir.get(), "current") == 0) {
    sync_dir(log);
  }
}

// A new file, never an existing one: named after the time, after every name in the folder.
bool open_file(Log& log) {
  const Listing listing = list_folder(log.dir.get());
  std::string newest = listing.logs.empty() ? "" : listing.logs.back().stem;
  for (;;) {
    const std::time_t now = utc_now(log);
    const std::string stem = next_stem(now, newest);
    const int fd = openat(log.dir.get(), plain_name(stem).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
    if (fd == -1 && errno == EEXIST) {
      newest = stem;
      continue;
    }
    if (fd == -1) return false;
    log.file = OpenFile{Fd(fd), stem, 0, utc_day(now)};
    break;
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
    log.file->size += static_cast<std::uint64_t>(n);
    log.figures.bytes_written += static_cast<std::uint64_t>(n);
    log.dirty = true;
  }
  return done;
}

// What a crash left half done: a compression's temporary goes (its plain file is still there),
// a plain file whose compressed copy was complete goes, and so does an empty one. Plain files left
// are compressed, but for the newest, which waits for a newer file.
void recover(Log& log) {
  const Listing listing = list_folder(log.dir.get());
  bool changed = false;
  for (const std::string& name : listing.temporaries) {
    changed |= unlinkat(log.dir.get(), name.c_str(), 0) == 0;
  }
  for (const LogFile& file : listing.logs) {
    // Its compressed copy is complete, or it was created just before a crash and holds nothing.
    if (file.plain && (file.compressed || file.plain_size == 0)) {
      changed |= unlinkat(log.dir.get(), plain_name(file.stem).c_str(), 0) == 0;
    } else if (file.plain && file.stem == listing.logs.back().stem) {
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
  log.figures.files = listing.logs.size();
  log.figures.used_bytes = 0;
  for (const LogFile& file : listing.logs) log.figures.used_bytes += file.size;
  log.figures.blocked_seconds =
      log.blocked_before + (log.blocked_since >= 0 ? now - log.blocked_since : 0);
  metrics::publish(*published.target, figures_text(log.settings.folder, log.figures));
}

}  // namespace

int run(const Settings& settings, int input) {
  Fd folder(open(settings.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) {
    tell("folder " + settings.folder + ": " + std::strerror(errno));
    return 78;
  }
  Log log(settings, std::move(folder));
  recover(log);
  Published published;

  std::vector<char> buffer(read_size);
  std::size_t begin = 0;  // buffer[begin, end) is held: read, not yet written
  std::size_t end = 0;
  bool input_ended = false;
  const int usual_pipe_size = fcntl(input, F_GETPIPE_SZ);  // -1: no pipe
  int pipe_size = usual_pipe_size;
  double next_try = 0;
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
      if (log.dirty) sooner(log.last_sync + settings.sync_seconds);
      if (!log.compressor.idle()) sooner(now + retry_interval);
      // Also while the input is quiet or not read at all: the file must not go stale.
      if (published.target) sooner(published.next);
    }
    pollfd wait{input, POLLIN, 0};
    // While holding, the input is not even looked at: the pipe fills and tapline waits.
    const int ready = poll(&wait, holding || input_ended ? 0 : 1, timeout);
    if (ready > 0) {
      const ssize_t n = read(input, buffer.data(), buffer.size());
      if (n > 0) {
        end = static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n == -1) tell("cannot read standard input: " + std::string(std::strerror(errno)));
        input_ended = true;
      }
    }
    now = monotonic_seconds();
    log.compressor.step(now);
  }

  close_file(log, monotonic_seconds());
  prune(log);  // the last file may have taken the folder over a limit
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
  return 0;
}

}  // namespace tapwriter
