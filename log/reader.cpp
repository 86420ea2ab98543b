#include "reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <set>

#include "clock.hpp"
#include "names.hpp"
#include "posix_basics.hpp"

namespace taplog {

using logfolder::Millis;
using logfolder::PartFile;
using logfolder::PartTimes;
namespace {

constexpr std::size_t flush_at = std::size_t{64} * 1024;
constexpr int follow_poll_ms = 100;
// While following with times, bytes wait this long for the writer to note their time (it does at
// every data sync); past it they take the last time known, as the reading rules say.
constexpr double times_grace_seconds = 3.0;

struct Output {
  Output(int out, bool with_stamps, bool in_utc) : fd(out), stamps(with_stamps), utc(in_utc) {}
  int fd;
  const Delivery* delivery = nullptr;  // instead of fd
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
    if (bytes.empty()) return;
    line_open = bytes.back() != '\n';
    last_time = time;
    if (delivery != nullptr) {
      failed = failed || !delivery->bytes(bytes, time);
      return;
    }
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

  void idle() {
    if (delivery != nullptr && delivery->idle) failed = failed || !delivery->idle();
  }
  void ahead(Millis time) {
    if (delivery != nullptr && delivery->ahead && !announced)
      failed = failed || !delivery->ahead(time);
    announced = true;
  }
  bool announced = false;
  bool line_open = false;  // the last byte written was not a newline
  Millis last_time = 0;

  // Bytes of the stream are lost here: a line they cut is ended, so that it is never spliced
  // with the next line written.
  void end_line_at_gap() {
    if (line_open) put("\n", last_time);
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

// "A.log", or "A.log to B.log" for several.
std::string names_between(const std::vector<std::string>& stems) {
  const std::string first = logfolder::plain_name(stems.front());
  return stems.size() == 1 ? first : first + " to " + logfolder::plain_name(stems.back());
}

struct Part {
  std::string stem;  // cppcheck-suppress unusedStructMember ; used through std::optional
  std::unique_ptr<PartFile> data;
  std::unique_ptr<PartTimes> times;
  std::uint64_t offset = 0;
};

// A part of the selection: one of the writer's, or (asked for with --foreign) another file.
struct Entry {
  std::string stem;
  bool own = true;
};

struct Reader {
  const Options& options;
  std::string folder;
  logfolder::Fd dir;
  Output out;
  Window window;
  bool troubled = false;
  bool past_until = false;  // a byte at or after --until was read while following

  // A problem with what is kept: the status will say so.
  void tell(const std::string& problem) {
    note(problem);
    troubled = true;
  }
  // What was passed over by design, said so that nothing is left out unsaid.
  void note(const std::string& what) {
    out.flush();  // what came before it is out first
    std::fprintf(stderr, "tapline-log: %s/%s\n", folder.c_str(), what.c_str());
  }
  // Said of the folder itself, not of a file in it.
  void note_folder(const std::string& what) {
    out.flush();
    std::fprintf(stderr, "tapline-log: %s: %s\n", folder.c_str(), what.c_str());
  }
  // Parts of the stream that will never be read: said, and a line they cut ended.
  void gap(const std::vector<std::string>& stems) {
    out.end_line_at_gap();
    const bool one = stems.size() == 1;
    tell(names_between(stems) + (one ? "" : " (" + std::to_string(stems.size()) + " parts)") +
         ": removed before " + (one ? "it" : "they") +
         " could be read: " + (one ? "its" : "their") + " bytes are lost");
  }
  void tell_all(const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) tell(problem);
  }

  // The part, from `offset`. Nothing if it is gone (`missing`, nothing said) or cannot be read
  // (said).
  std::optional<Part> open(const std::string& stem, std::uint64_t offset, bool* missing = nullptr) {
    std::string problem;
    Part part{stem, PartFile::open(dir.get(), logfolder::plain_name(stem), problem), nullptr,
              offset};
    if (missing != nullptr) *missing = !part.data && problem.empty();
    if (!part.data) {
      if (!problem.empty()) tell(problem);
      if (problem.empty() && missing == nullptr) gap({stem});
      return std::nullopt;
    }
    if (!problem.empty()) note(problem);  // a plain name on something else; the compressed read
    part.times = std::make_unique<PartTimes>(dir.get(), stem);
    tell_all(part.times->take_problems());
    for (const std::string& passed : part.times->take_notes()) note(passed);
    if (offset > 0 && part.data->skip(offset) < offset) {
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

// The parts to read, in stream order, with everything passed over or wrong about the folder said:
// the writer's parts from its record, and the other files with its names only if asked.
std::vector<Entry> select_parts(Reader& r) {
  const logfolder::KeptParts kept = logfolder::kept_parts(r.dir.get());
  if (!kept.listing.error.empty()) {
    r.out.flush();
    std::fprintf(stderr, "tapline-log: %s: cannot list it to its end: %s\n", r.folder.c_str(),
                 kept.listing.error.c_str());
    r.troubled = true;
  }
  r.tell_all(kept.listing.problems);
  for (const std::string& name : kept.listing.not_files) {
    // One of the writer's parts is said when it is read, its other file read instead.
    const auto parts = logfolder::parse_name(name);
    if (!parts || !kept.own.stems.contains(parts->stem))
      r.note(name + ": not a regular file: skipped");
  }
  const logfolder::Record& record = kept.own.record;
  const bool known = record.found && record.problem.empty() && kept.own.lacked_current.empty();
  if (!record.problem.empty()) {
    r.tell(record.problem + (record.stems.empty() ? "" : ": reading the parts it names"));
  }
  if (!kept.own.lacked_current.empty()) {
    // As the writer takes it at its start: a power cut cut the record short.
    r.tell(std::string(logfolder::record_name) + ": it lacks " +
           logfolder::plain_name(kept.own.lacked_current) +
           ", which current leads to: reading it as the writer's");
  }
  if (kept.own.earlier_writer) {
    r.note(std::string(logfolder::record_name) +
           ": none; every log file here is taken for an earlier tapline-writer's, as `current` "
           "leads to one");
  }
  const std::string how = r.options.foreign ? "read" : "skipped (--foreign reads them)";
  if (!kept.foreign.empty() && !record.found && !kept.own.earlier_writer) {
    r.tell(std::string(logfolder::record_name) +
           ": missing: which files are the writer's is not known; " +
           std::to_string(kept.foreign.size()) + " with its names, " + names_between(kept.foreign) +
           ", " + how);
  } else if (kept.foreign.size() > 1 && !known) {
    r.note_folder(std::to_string(kept.foreign.size()) + " files with the writer's names, " +
                  names_between(kept.foreign) + ", not in its record: " + how);
  } else if (!r.options.foreign) {
    for (const std::string& stem : kept.foreign) {
      r.note(logfolder::plain_name(stem) +
             ": not the writer's (not in its record): skipped (--foreign reads it)");
    }
  }
  std::vector<Entry> parts;
  const auto entry = [](bool own) {
    return [own](const std::string& stem) { return Entry{stem, own}; };
  };
  std::transform(kept.own.stems.begin(), kept.own.stems.end(), std::back_inserter(parts),
                 entry(true));
  if (r.options.foreign) {
    std::transform(kept.foreign.begin(), kept.foreign.end(), std::back_inserter(parts),
                   entry(false));
    std::sort(parts.begin(), parts.end(),
              [](const Entry& a, const Entry& b) { return a.stem < b.stem; });
  }
  return parts;
}

// Which parts may hold bytes of the window: those whose times span it. The clock may have gone
// back anywhere, between parts or in one, so neither a part's name nor its first and last times
// bound its bytes: its earliest and latest do, which a compressed part's times end with (the
// others' are read through, a fiftieth of their data).
std::vector<bool> in_window(Reader& r, const std::vector<Entry>& parts) {
  std::vector<bool> wanted(parts.size(), true);
  if (!r.window.any()) return wanted;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Its problems are told if it is read.
    const logfolder::Span span = logfolder::part_span(r.dir.get(), parts[i].stem, true);
    wanted[i] = r.window.overlaps(span.earliest, span.latest);
  }
  return wanted;
}

struct Position {
  std::size_t part = 0;
  std::uint64_t offset = 0;
};

// Where the last `lines` lines of the selection begin, reading the parts from the last back.
// A last line without its newline counts as a line, as tail counts it.
Position last_lines(Reader& r, const std::vector<Entry>& parts, const std::vector<bool>& wanted,
                    std::uint64_t lines) {
  std::uint64_t need = lines;
  bool seen_last = false;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!wanted[i]) continue;
    bool missing = false;
    std::optional<Part> part = r.open(parts[i].stem, 0, &missing);
    if (!part) continue;
    std::deque<std::uint64_t> starts;  // after each newline: the last `need` of them
    std::uint64_t count = 0;
    std::optional<char> last;  // the last byte selected: any value, NUL included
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
    if (!seen_last && last) {
      seen_last = true;
      // The newline that ends the last line; a count that cannot grow asks for all anyway.
      if (*last == '\n' && need < UINT64_MAX) ++need;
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

// Whether the folder open as `dir` was removed, and a folder is at its path again (made by the
// writer, which makes it again when it goes): then that one, else nothing.
std::optional<logfolder::Fd> folder_again(int dir, const std::string& path) {
  struct stat held {};
  if (fstat(dir, &held) == -1 || held.st_nlink > 0) return std::nullopt;
  logfolder::Fd again(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat now {};
  if (!again.is_open() || fstat(again.get(), &now) == -1 ||
      (now.st_ino == held.st_ino && now.st_dev == held.st_dev)) {
    return std::nullopt;
  }
  return again;
}

// Writes bytes as they arrive, across rotations, compressions and restarts of the writer, until
// a signal ends the process or the window is past: the writer's parts one after the other, as
// its record names them, each read to its end once a later one is named (the writer closes a
// part before it names the next). A switch costs a stat and a read of the record's new lines,
// whatever the size of the folder.
void follow(Reader& r, std::optional<Part> part, std::string last_stem) {
  const bool needs_times = r.options.timestamps || r.window.any();
  double waiting_since = -1;  // for the times of bytes read
  double missing_since = -1;  // for the next part's files, once a later part is named
  bool said_removed = false;
  r.past_until = false;  // only what arrives from here on: a kept part may hold a clock's mistake
  auto record = std::make_unique<logfolder::RecordReader>(r.dir.get());
  std::string told_record = record->record().problem;  // said by the first read, if at all
  // The parts named after the last one dealt with, as the record has named them so far: those it
  // no longer names were removed before they could be read (the writer's limits outran this
  // reader), and are said as a gap.
  std::set<std::string> ahead;
  bool named_more = true;
  for (;;) {
    const bool changed = record->refresh();
    if (changed && record->record().problem != told_record) {
      told_record = record->record().problem;
      if (!told_record.empty()) r.tell(told_record);
    }
    const std::set<std::string>& stems = record->record().stems;
    ahead.erase(ahead.begin(), ahead.upper_bound(last_stem));
    if (changed || named_more) {
      // Only when the record changed: a follower far behind pays once per part, not per read.
      for (auto it = stems.upper_bound(last_stem); it != stems.end(); ++it) ahead.insert(*it);
      for (std::string& stem : record->take_removed()) {
        if (stem > last_stem) ahead.insert(std::move(stem));
      }
      named_more = false;
    }
    const double now = now_seconds();
    if (!part) {
      const auto next = last_stem.empty() ? stems.begin() : stems.upper_bound(last_stem);
      std::vector<std::string> lost;
      for (const std::string& stem : ahead) {
        if (next != stems.end() && stem >= *next) break;
        if (!stems.contains(stem)) lost.push_back(stem);
      }
      if (!lost.empty()) {
        r.gap(lost);
        last_stem = lost.back();
        continue;
      }
      if (next != stems.end()) {
        bool missing = false;
        part = r.open(*next, 0, &missing);
        if (part || !missing) {  // opened, or told why not: on to it, or past it
          last_stem = *next;
          waiting_since = missing_since = -1;
          continue;
        }
        // Named, not there (yet): being made, or removed just now. Once a later part is named
        // and it still is not there, it will not come.
        if (std::next(next) != stems.end()) {
          if (missing_since < 0) missing_since = now;
          if (now - missing_since >= times_grace_seconds) {
            r.gap({*next});
            last_stem = *next;
            missing_since = -1;
            continue;
          }
        }
      }
    } else {
      // Looked at before reading: once a later part is named, this one grows no more.
      const bool finished = stems.upper_bound(part->stem) != stems.end();
      if (!part->times->found() && !finished) {
        part->times = std::make_unique<PartTimes>(r.dir.get(), part->stem);  // may appear late
      }
      part->times->refresh();
      r.tell_all(part->times->take_problems());
      std::uint64_t limit = UINT64_MAX;
      if (needs_times && !finished) {
        const std::uint64_t timed = std::max(part->times->covered(), part->offset);
        if (part->data->plain_size().value_or(0) > timed) {
          if (waiting_since < 0) waiting_since = now;
          if (now - waiting_since < times_grace_seconds) limit = timed;
        } else {
          waiting_since = -1;
        }
      }
      const std::uint64_t before = part->offset;
      r.emit(*part, limit, true);
      r.out.flush();
      if (r.out.failed) return;
      if (finished) {
        last_stem = part->stem;
        part.reset();
        continue;
      }
      if (part->offset != before) continue;  // more may be there already
      const std::optional<std::uint64_t> size = part->data->plain_size();
      if (window_past(r, !size || part->offset >= *size)) return;
    }
    if (!part && window_past(r, true)) return;
    // Nothing new: the folder may have been removed, and made again by the writer.
    if (std::optional<logfolder::Fd> again = folder_again(r.dir.get(), r.folder)) {
      if (part) r.emit(*part, UINT64_MAX, true);  // what reached it before the writer noticed
      r.note_folder("removed and made again: following the new folder");
      r.dir = std::move(*again);
      record = std::make_unique<logfolder::RecordReader>(r.dir.get());
      told_record.clear();
      ahead.clear();
      named_more = true;
      part.reset();
      last_stem.clear();
      said_removed = false;
      continue;
    }
    if (!said_removed) {
      struct stat held {};
      if (fstat(r.dir.get(), &held) == 0 && held.st_nlink == 0) {
        said_removed = true;
        r.note_folder("removed: following it again once it is made again");
      }
    }
    r.out.idle();
    if (r.out.failed) return;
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

static int run_into(const Options& options, const std::string& folder, Output output) {
  Reader r{options, folder, logfolder::Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
           std::move(output), Window{options.since, options.until}};
  if (!r.dir.is_open()) {
    std::fprintf(stderr, "tapline-log: %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  const std::vector<Entry> parts = select_parts(r);
  const std::vector<bool> wanted = in_window(r, parts);
  Position from;
  if (options.lines) {
    from = last_lines(r, parts, wanted, *options.lines);
  }
  // The writer's newest part, followed from where the read stands.
  std::size_t newest = parts.size();
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i].own) {
      newest = i;
      break;
    }
  }
  std::optional<Part> last;
  std::string last_stem;  // the last of the writer's parts dealt with
  bool opened_any = false;
  std::vector<std::string> gone;  // parts missing after one was read: told if a later one is read
  for (std::size_t i = 0; i < parts.size() && !r.out.failed; ++i) {
    const bool followed = options.follow && i == newest;
    if (i < from.part || (!wanted[i] && !followed)) {
      if (parts[i].own) last_stem = parts[i].stem;
      continue;
    }
    bool missing = false;
    std::optional<Part> part = r.open(parts[i].stem, i == from.part ? from.offset : 0, &missing);
    if (missing) {
      // Before the first part read: removed by the writer's limits meanwhile, so not kept. After
      // the last: named, and not made yet.
      if (opened_any) gone.push_back(parts[i].stem);
      continue;
    }
    if (parts[i].own) last_stem = parts[i].stem;
    if (!part) continue;
    if (!gone.empty()) r.gap(gone);
    gone.clear();
    opened_any = true;
    // The time of the next byte to be written, where it is known before any data is read:
    // without a window, or in an ordered part when the byte where the window starts lies in it;
    // else the window's start is all that is known.
    const std::uint64_t first_offset =
        r.window.since && part->times->ordered()
            ? std::max(part->offset, part->times->offset_of(r.window.since_millis()))
            : part->offset;
    const Millis next = part->times->time_at(first_offset);
    const bool next_written = (part->times->ordered() || !r.window.any()) && r.window.holds(next);
    r.out.ahead(next_written ? next : r.window.since_millis());
    if (r.out.failed) break;
    if (r.window.since && part->times->ordered()) {
      const std::uint64_t start = part->times->offset_of(r.window.since_millis());
      if (start > part->offset) {
        // Times a power cut left ahead of the data may reach past its end: none of the data is
        // in the window then, and nothing is wrong.
        part->offset += part->data->skip(start - part->offset);
        if (!part->data->problem().empty()) {
          r.tell(part->data->problem());
          continue;
        }
      }
    }
    if (followed) {
      last = std::move(part);  // the follower reads it, and what comes after
    } else {
      r.emit(*part, UINT64_MAX, false);
    }
  }
  r.out.flush();
  if (options.follow && !r.out.failed) {
    if (last) last_stem = last->stem;
    follow(r, std::move(last), last_stem);
    r.out.flush();
  }
  return r.troubled || r.out.failed ? 1 : 0;
}

int run(const Options& options, const std::string& folder, int out) {
  return run_into(options, folder, Output{out, options.timestamps, options.utc});
}

int run(const Options& options, const std::string& folder, const Delivery& delivery) {
  Output output{-1, false, false};
  output.delivery = &delivery;
  return run_into(options, folder, std::move(output));
}

}  // namespace taplog
