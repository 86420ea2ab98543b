#include "writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hold.hpp"
#include "log_state.hpp"
#include "metrics.hpp"
#include "names.hpp"
#include "opening.hpp"
#include "posix_basics.hpp"
#include "pruning.hpp"
#include "recovery.hpp"
#include "stamps.hpp"
#include "syncing.hpp"

namespace tapwriter {

using logfolder::plain_name;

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

// With --max-age, parts are looked at this often even while no byte comes.
constexpr double age_check_interval = 60;

// How long before a data sync no slice of compression starts: its end syncs files and the
// folder, which on a slow card takes tens of milliseconds.
double compression_margin(const Settings& settings) {
  return std::min(0.05, settings.sync_seconds / 4);
}

using tapline::monotonic_seconds;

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
  // Retention's own account of the parts: no listing of a folder that may hold thousands.
  log.figures.files = kept_parts(log).size();
  log.figures.used_bytes = log.kept_bytes;
  if (log.file && log.made.contains(log.file->stem)) {
    ++log.figures.files;
    log.figures.used_bytes += open_part_size(log);
  }
  log.figures.blocked_seconds =
      log.blocked_before + (log.blocked_since >= 0 ? now - log.blocked_since : 0);
  metrics::publish(*published.target, figures_text(log.settings.folder, log.figures));
}

// Says "ready" on fd (if there is one) and closes it: its reader waits for nothing more.
void tell_ready(int fd) {
  if (fd < 0) return;
  const std::string line = "ready\n";
  // A reader that has gone (the service's launcher, stopped meanwhile) is no trouble: the stream
  // goes on, or ends, without it.
  (void)tapline::write_all(fd, line);
  close(fd);
}

}  // namespace

int run(const Settings& settings, int input) {
  if (!make_folder(settings.folder)) {
    const std::string error = std::strerror(errno);
    // It may have changed since the check: a link that leads nowhere now, say.
    const std::string problem = folder_problem(settings.folder);
    tell("folder " + settings.folder + ": " +
         (problem.empty() ? "cannot make it: " + error : problem));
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
             ? held_message(settings.folder, hold.holder)
             : "folder " + settings.folder + ": cannot lock it: " + std::strerror(errno));
    return 78;
  }
  Log log(settings, std::move(folder));
  log.lock = std::move(hold.lock);
  recover(log);
  say_reach(log);
  // The first file is opened before a byte is read, and whoever waits on ready_fd (the service,
  // before it starts tapline) is told only then: a writer that cannot keep bytes must not let
  // tapline take them from the controller. Until it opens, it is tried again every second.
  bool opened_once = false;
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
  bool looked_for_sync = false;  // at the input, since the sync fell due
  double next_age_check = 0;
  log.last_sync = monotonic_seconds();

  for (;;) {
    double now = monotonic_seconds();
    if (!opened_once && !log.file && begin == end && now >= next_try) {
      if (open_file(log)) {
        resolved(log.troubles, Topic::write, "opened " + path_of(log, plain_name(log.file->stem)));
      } else {
        trouble(log.troubles, Topic::write,
                "cannot open a new file in " + settings.folder + ": " + std::strerror(errno) +
                    "; trying again every second");
        next_try = now + retry_interval;
      }
    }
    if (log.file && !opened_once) {
      opened_once = true;
      tell_ready(settings.ready_fd);
    }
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
    const bool sync_due = log.dirty && now >= next_sync(log);
    // Input that waits in the pipe (a trickle left to gather) came before this sync: it is read
    // and written first, so that no byte waits past --sync for the reader's rest.
    const bool read_first = sync_due && !holding && !input_ended && !looked_for_sync;
    if (sync_due && !read_first) {
      sync_data(log, now);
      looked_for_sync = false;
      prune(log);  // the open file grows towards the limits too
    }
    if (settings.max_age_ms > 0 && now >= next_age_check) {
      prune(log);  // parts age while the input is quiet too
      next_age_check = now + age_check_interval;
    }
    log.figures.held_bytes = end - begin;
    publish_figures(log, published, now, Update::when_due);
    if (input_ended && !holding) break;

    // A slice of compression may end in syncs of its own: none starts just before the data's.
    const bool compress_now = log.compressor.ready(now) &&
                              !(log.dirty && now + compression_margin(settings) >= next_sync(log));
    int timeout = -1;
    if (compress_now || read_first) {
      timeout = 0;
    } else {
      auto sooner = [&](double when) {
        const int ms = milliseconds_until(when, now);
        timeout = timeout == -1 ? ms : std::min(timeout, ms);
      };
      if (holding || !opened_once) sooner(next_try);
      if (!holding && !input_ended && now < next_read) sooner(next_read);
      if (log.dirty) sooner(next_sync(log));
      if (!log.compressor.idle()) sooner(now + retry_interval);
      // Also while the input is quiet or not read at all: the file must not go stale.
      if (published.target) sooner(published.next);
      if (settings.max_age_ms > 0) sooner(next_age_check);
    }
    pollfd wait{input, POLLIN, 0};
    // While holding, the input is not even looked at: the pipe fills and tapline waits.
    const bool look = !holding && !input_ended && (now >= next_read || read_first);
    const int ready = poll(&wait, look ? 1 : 0, timeout);
    if (read_first) looked_for_sync = true;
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
    if (compress_now) log.compressor.step(now);
    if (log.compressor.finished() != compressed) {
      compressed = log.compressor.finished();
      prune(log);  // a compressed file now counts as it stays
    }
  }

  end_file(log, monotonic_seconds());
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
  // The limits hold once the input ends, however far compression lagged behind it.
  prune(log, Sizes::as_they_are);
  publish_figures(log, published, monotonic_seconds(), Update::now);
  return read_failed ? unreadable_input : 0;
}

}  // namespace tapwriter
