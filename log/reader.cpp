#include "reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>

#include "clock.hpp"
#include "names.hpp"
#include "posix_basics.hpp"

namespace taplog {

using logfolder::LogFile;
using logfolder::Millis;
using logfolder::PartFile;
using logfolder::PartTimes;
namespace {

constexpr std::size_t flush_at = std::size_t{64} * 1024;
constexpr int follow_poll_ms = 100;
// While following, how often the folder is listed even though `current` did not move: a writer
// killed between opening a file and pointing `current` at it leaves it behind.
constexpr int polls_per_listing = 20;
// While following with times, bytes wait this long for the writer to note their time (it does at
// every data sync); past it they take the last time known, as the reading rules say.
constexpr double times_grace_seconds = 3.0;

struct Output {
  Output(int out, bool with_stamps, bool in_utc) : fd(out), stamps(with_stamps), utc(in_utc) {}
  int fd;
  bool stamps;
  bool utc;
  std::string buffer;
  bool at_line_start = true;
  bool failed = false;
  // The prefix of the last second formatted, kept: most lines share their second with others.
  std::time_t cached_second = 0;
  std::string cached_prefix;
  std::string cached_zone;

  void put(std::string_view bytes, Millis time) {
    if (!stamps) {
      buffer.append(bytes);
    }
    while (stamps && !bytes.empty()) {
      if (at_line_start) {
        buffer += stamp(time);
        buffer += ' ';
        at_line_start = false;
      }
      const std::size_t newline = bytes.find('\n');
      const std::size_t length = newline == std::string_view::npos ? bytes.size() : newline + 1;
      buffer.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
      at_line_start = newline != std::string_view::npos;
    }
    if (buffer.size() >= flush_at) flush();
  }

  std::string stamp(Millis time) {
    const auto second = static_cast<std::time_t>(time >= 0 ? time / 1000 : -((-time + 999) / 1000));
    const auto millis = static_cast<int>(time - static_cast<Millis>(second) * 1000);
    if (cached_prefix.empty() || second != cached_second) {
      const std::string full = format_stamp(static_cast<Millis>(second) * 1000, utc);
      cached_second = second;
      cached_prefix = full.substr(0, full.size() - 10);  // up to the seconds
      cached_zone = full.substr(full.size() - 6);
    }
    std::array<char, 8> fraction{};
    std::snprintf(fraction.data(), fraction.size(), ".%03d", millis);
    return cached_prefix + fraction.data() + cached_zone;
  }

  void flush() {
    if (buffer.empty() || failed) return;
    if (!tapline::write_all(fd, buffer)) {
      std::fprintf(stderr, "tapline-log: cannot write the output: %s\n", std::strerror(errno));
      failed = true;
    }
    buffer.clear();
  }
};

struct Window {
  std::optional<Micros> since;
  std::optional<Micros> until;

  bool holds(Millis t) const {
    const Micros at = t * 1000;
    return (!since || at >= *since) && (!until || at < *until);
  }
  bool any() const { return since || until; }
  // Whether bytes with times in [lo, hi] may lie in the window.
  bool overlaps(Millis lo, Millis hi) const {
    return (!since || hi * 1000 >= *since) && (!until || lo * 1000 < *until);
  }
  Millis since_millis() const { return since ? (*since + 999) / 1000 : INT64_MIN; }
};

struct Part {
  std::string stem;  // cppcheck-suppress unusedStructMember ; used through std::optional
  std::unique_ptr<PartFile> data;
  std::unique_ptr<PartTimes> times;
  std::uint64_t offset = 0;
};

struct Reader {
  const Options& options;
  std::string folder;
  logfolder::Fd dir;
  Output out;
  Window window;
  bool troubled = false;
  bool past_until = false;  // a byte at or after --until was read while following

  void tell(const std::string& problem) {
    out.flush();  // what came before it is out first
    std::fprintf(stderr, "tapline-log: %s/%s\n", folder.c_str(), problem.c_str());
    troubled = true;
  }
  void tell_all(const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) tell(problem);
  }

  std::optional<Part> open(const std::string& stem, std::uint64_t offset) {
    Part part{stem, PartFile::open(dir.get(), logfolder::plain_name(stem)), nullptr, offset};
    if (!part.data) {
      tell(logfolder::plain_name(stem) + ": removed while it was being read");
      return std::nullopt;
    }
    part.times = std::make_unique<PartTimes>(dir.get(), stem);
    tell_all(part.times->take_problems());
    if (offset > 0 && !part.data->skip(offset)) {
      tell(part.data->problem().empty() ? part.data->name() + ": shorter than it was"
                                        : part.data->problem());
      return std::nullopt;
    }
    return part;
  }

  // Writes the part's bytes from where it stands, up to `limit`, those in the window only.
  // `to_the_end`: carry on past the window's end (the part may still grow).
  void emit(Part& part, std::uint64_t limit, bool to_the_end) {
    const bool stop_at_until = !to_the_end && part.times->ordered() && window.until;
    std::vector<std::string> problems;
    part.offset = logfolder::read_part(
        *part.data, *part.times, part.offset, limit,
        [&](std::string_view bytes, Millis time) {
          if (window.holds(time)) out.put(bytes, time);
          if (window.until && time * 1000 >= *window.until) past_until = true;
          return !(stop_at_until && time * 1000 >= *window.until);
        },
        problems);
    tell_all(problems);
  }
};

// Which parts may hold bytes of the window. A part's bytes lie between its first time and the
// next part's, unless the clock went back: only then are its times read through.
std::vector<bool> in_window(Reader& r, const std::vector<LogFile>& parts) {
  std::vector<bool> wanted(parts.size(), true);
  if (!r.window.any()) return wanted;
  std::vector<Millis> first(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    first[i] = logfolder::first_time(r.dir.get(), parts[i].stem);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i + 1 < parts.size() && first[i + 1] >= first[i]) {
      wanted[i] = r.window.overlaps(first[i], first[i + 1]);
    } else {
      const PartTimes times(r.dir.get(), parts[i].stem);
      wanted[i] = r.window.overlaps(times.earliest(), times.latest());
    }
  }
  return wanted;
}

struct Position {
  std::size_t part = 0;
  std::uint64_t offset = 0;
};

// Where the last `lines` lines of the selection begin, reading the parts from the last back.
// A last line without its newline counts as a line, as tail counts it.
Position last_lines(Reader& r, const std::vector<LogFile>& parts, const std::vector<bool>& wanted,
                    std::uint64_t lines) {
  std::uint64_t need = lines;
  bool seen_last = false;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!wanted[i]) continue;
    std::optional<Part> part = r.open(parts[i].stem, 0);
    if (!part) continue;
    std::deque<std::uint64_t> starts;  // after each newline: the last `need` of them
    std::uint64_t count = 0;
    char last = 0;
    std::uint64_t at = 0;
    std::vector<std::string> problems;
    const std::uint64_t end = logfolder::read_part(
        *part->data, *part->times, 0, UINT64_MAX,
        [&](std::string_view bytes, Millis time) {
          if (r.window.holds(time)) {
            for (std::size_t j = bytes.find('\n'); j != std::string_view::npos;
                 j = bytes.find('\n', j + 1)) {
              starts.push_back(at + j + 1);
              ++count;
              if (starts.size() > need + 1) starts.pop_front();
            }
            last = bytes.back();
          }
          at += bytes.size();
          return true;
        },
        problems);
    if (!seen_last && last != 0) {
      seen_last = true;
      if (last == '\n') ++need;  // the newline that ends the last line
    }
    if (need == 0) return {i, end};
    if (count >= need) return {i, starts[starts.size() - need]};
    need -= count;
  }
  return {0, 0};
}

// With --until, a follower stops once the window is past: a byte at or after its end arrived
// (what comes later is later, unless the clock goes back), or the clock passed it by more than
// the writer takes to note times and every byte kept is read.
bool window_past(const Reader& r, bool caught_up) {
  if (!r.window.until) return false;
  const auto grace = static_cast<Micros>(times_grace_seconds * 1e6);
  return r.past_until || (caught_up && logfolder::wall_clock_micros() >= *r.window.until + grace);
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The stem `current` points at, "" if none.
std::string current_stem(int dir) {
  std::array<char, 256> target{};
  const ssize_t n = readlinkat(dir, "current", target.data(), target.size() - 1);
  if (n <= 0) return "";
  const auto parts =
      logfolder::parse_name(std::string_view(target.data(), static_cast<std::size_t>(n)));
  return parts ? parts->stem : "";
}

// The first part after `stem` in stream order, "" if none.
std::string next_stem(int dir, const std::string& stem) {
  const std::vector<LogFile> logs = logfolder::stream_parts(dir);
  const auto later =
      std::find_if(logs.begin(), logs.end(), [&](const LogFile& log) { return log.stem > stem; });
  return later == logs.end() ? "" : later->stem;
}

// Writes bytes as they arrive, across rotations, compressions and restarts of the writer, until
// a signal ends the process or the window is past: part after part, each read to its end once a
// later one exists.
void follow(Reader& r, std::optional<Part> part, std::string last_stem) {
  const bool needs_times = r.options.timestamps || r.window.any();
  double waiting_since = -1;
  r.past_until = false;  // only what arrives from here on: a kept part may hold a clock's mistake
  for (int poll_count = 0;; ++poll_count) {
    if (!part) {
      const std::string next = next_stem(r.dir.get(), last_stem);
      if (!next.empty()) {
        part = r.open(next, 0);
        last_stem = next;
        waiting_since = -1;
        continue;
      }
      if (window_past(r, true)) return;
      poll(nullptr, 0, follow_poll_ms);
      continue;
    }
    // Looked at before reading: once a later part exists, this one grows no more.
    std::string next;
    if (current_stem(r.dir.get()) != part->stem || poll_count % polls_per_listing == 0) {
      next = next_stem(r.dir.get(), part->stem);
    }
    const bool finished = !next.empty();
    if (!part->times->found() && !finished) {
      part->times = std::make_unique<PartTimes>(r.dir.get(), part->stem);  // may appear late
    }
    part->times->refresh();
    r.tell_all(part->times->take_problems());
    std::uint64_t limit = UINT64_MAX;
    if (needs_times && !finished) {
      const std::uint64_t timed = std::max(part->times->covered(), part->offset);
      if (part->data->plain_size().value_or(0) > timed) {
        const double now = now_seconds();
        if (waiting_since < 0) waiting_since = now;
        if (now - waiting_since < times_grace_seconds) limit = timed;
      } else {
        waiting_since = -1;
      }
    }
    r.emit(*part, limit, true);
    r.out.flush();
    if (r.out.failed) return;
    if (finished) {
      last_stem = part->stem;
      part.reset();
      continue;
    }
    const std::optional<std::uint64_t> size = part->data->plain_size();
    if (window_past(r, !size || part->offset >= *size)) return;
    poll(nullptr, 0, follow_poll_ms);
  }
}

}  // namespace

std::string format_stamp(Millis time, bool utc) {
  const auto second = static_cast<std::time_t>(time >= 0 ? time / 1000 : -((-time + 999) / 1000));
  const auto millis = static_cast<int>(time - static_cast<Millis>(second) * 1000);
  std::tm parts{};
  if (utc) {
    gmtime_r(&second, &parts);
  } else {
    localtime_r(&second, &parts);
  }
  std::array<char, 40> date{};
  std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%S", &parts);
  const long offset = utc ? 0 : parts.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%s.%03d%c%02ld:%02ld", date.data(), millis,
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text.data();
}

int run(const Options& options, const std::string& folder, int out) {
  Reader r{options, folder, logfolder::Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
           Output{out, options.timestamps, options.utc}, Window{options.since, options.until}};
  if (!r.dir.is_open()) {
    std::fprintf(stderr, "tapline-log: %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  const std::vector<LogFile> parts = logfolder::stream_parts(r.dir.get());
  const std::vector<bool> wanted = in_window(r, parts);
  Position from;
  if (options.lines) {
    from = last_lines(r, parts, wanted, *options.lines);
  }
  std::optional<Part> last;
  for (std::size_t i = from.part; i < parts.size() && !r.out.failed; ++i) {
    const bool last_part = i + 1 == parts.size();
    if (!wanted[i] && !(last_part && options.follow)) continue;
    std::uint64_t offset = i == from.part ? from.offset : 0;
    std::optional<Part> part = r.open(parts[i].stem, offset);
    if (!part) continue;
    if (r.window.since && part->times->ordered()) {
      const std::uint64_t start = part->times->offset_of(r.window.since_millis());
      if (start > part->offset) {
        if (!part->data->skip(start - part->offset)) {
          r.tell(part->data->problem().empty() ? part->data->name() + ": shorter than its times"
                                               : part->data->problem());
          continue;
        }
        part->offset = start;
      }
    }
    if (last_part && options.follow) {
      last = std::move(part);  // the follower reads it, and what comes after
    } else {
      r.emit(*part, UINT64_MAX, false);
    }
  }
  r.out.flush();
  if (options.follow && !r.out.failed) {
    // With no part held, the follower starts after the last one listed.
    const std::string after = last || parts.empty() ? "" : parts.back().stem;
    follow(r, std::move(last), after);
    r.out.flush();
  }
  return r.troubled || r.out.failed ? 1 : 0;
}

}  // namespace taplog
