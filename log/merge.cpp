#include "merge.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "posix_basics.hpp"
#include "reader.hpp"

namespace taplog {
namespace {

using logfolder::Millis;

// A source hands its lines over in batches of about this many bytes, and holds at most
// `queued_batches` of them unread: the memory a source costs, whatever its size.
constexpr std::size_t batch_bytes = std::size_t{64} * 1024;
constexpr std::size_t queued_batches = 4;
// A line longer than this is written in pieces, each with its own time; with --grep, matched in
// pieces of `grep_piece_bytes`.
constexpr std::size_t piece_bytes = std::size_t{64} * 1024;
constexpr std::size_t grep_piece_bytes = std::size_t{1024} * 1024;
constexpr std::size_t flush_at = std::size_t{64} * 1024;
// Following --all or a glob: how often the root is looked at for instances that started since.
constexpr auto rescan_every = std::chrono::seconds(1);
constexpr auto idle_wait = std::chrono::milliseconds(200);
// Held sources let go to decompress at once: one, the earliest, so that its first line (the
// merge's first) does not share the machine with those that come after it.
constexpr std::size_t released_at_once = 1;

struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  Millis time = 0;         // of its first byte
  bool ends_line = false;  // ends with its own newline
};

struct Batch {
  std::string bytes;
  std::vector<Line> lines;
};

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;  // a source handed over lines, went idle or ended
  std::condition_variable room;     // the merger took a batch
  bool stopping = false;
};

// One source: its reader's thread hands batches over through `queue`; the merger reads from
// `current`, which only it touches.
struct Feed {
  Source source;
  Options options;  // as its reader reads it
  std::string label;
  std::deque<Batch> queue;  // under the mutex, as are the flags
  bool idle = false;        // following, and all it read so far is handed over
  bool done = false;
  // Before its first line: the time that line will not precede, its reader waiting until the
  // merge needs it (`released`), so that only the sources the merge reaches decompress.
  std::optional<Millis> bound;
  bool released = false;
  int status = 0;
  Batch current;
  std::size_t next = 0;
  std::thread thread;

  bool has_line() const { return next < current.lines.size(); }
  const Line& head() const { return current.lines[next]; }
};

// The reader's bytes cut into lines (a line spans reads and parts: it is a run of bytes ending
// with a newline), kept or dropped by the pattern, handed over in batches.
class LineCutter {
 public:
  LineCutter(Feed& feed, Shared& shared, const Pattern* pattern)
      : feed_(feed), shared_(shared), limit_(pattern ? grep_piece_bytes : piece_bytes) {
    if (pattern != nullptr) matcher_.emplace(*pattern);
  }

  bool take(std::string_view bytes, Millis time) {
    while (!bytes.empty()) {
      if (!in_line_) {
        in_line_ = true;
        line_start_ = batch_.bytes.size();
        line_time_ = time;
      }
      const std::size_t room = limit_ - (batch_.bytes.size() - line_start_);
      const std::size_t span = std::min(bytes.size(), room);
      const auto* newline = static_cast<const char*>(std::memchr(bytes.data(), '\n', span));
      const std::size_t count =
          newline != nullptr ? static_cast<std::size_t>(newline - bytes.data()) + 1 : span;
      batch_.bytes.append(bytes.data(), count);
      bytes.remove_prefix(count);
      if (newline != nullptr) {
        end_line(true);
      } else if (batch_.bytes.size() - line_start_ >= limit_) {
        end_line(false);
      }
    }
    return batch_.bytes.size() < batch_bytes || hand_over();
  }

  // Following, the reader has caught up: what it has goes out, a line not ended yet too (its
  // rest follows as a piece of its own), except where a pattern must see the whole line.
  bool idle() {
    if (in_line_ && !matcher_) end_line(false);
    if (!hand_over()) return false;
    const std::lock_guard lock(shared_.mutex);
    feed_.idle = true;
    shared_.changed.notify_all();
    return !shared_.stopping;
  }

  bool ahead(Millis time) {
    std::unique_lock lock(shared_.mutex);
    feed_.bound = time;
    shared_.changed.notify_all();
    shared_.room.wait(lock, [&] { return feed_.released || shared_.stopping; });
    return !shared_.stopping;
  }

  void finish(int status) {
    if (in_line_) end_line(false);
    hand_over();
    const std::lock_guard lock(shared_.mutex);
    feed_.done = true;
    feed_.status = undecided_ ? std::max(status, 1) : status;
    shared_.changed.notify_all();
  }

 private:
  void end_line(bool ends_line) {
    in_line_ = false;
    batch_.lines.push_back({line_start_, batch_.bytes.size(), line_time_, ends_line});
  }

  // Keeps the lines the pattern matches. The batch is searched as one text, which is quicker
  // than line by line where few lines match; each line a match begins in is then matched alone,
  // so that a match never spans lines.
  // A line the library could not decide is named, and the lines after it are still matched:
  // after a failed search of the run, each on its own.
  void keep_matching() {
    const std::string_view text(batch_.bytes);
    std::vector<Line> kept;
    std::size_t from = 0;
    bool one_by_one = false;
    auto line = batch_.lines.begin();
    while (line != batch_.lines.end()) {
      if (!one_by_one) {
        std::string error;
        const std::size_t found = matcher_->find(text, from, error);
        one_by_one = !error.empty();
        if (found == std::string_view::npos && !one_by_one) break;
        while (!one_by_one && line != batch_.lines.end() && line->end <= found) ++line;
        if (line == batch_.lines.end()) break;
      }
      std::string_view alone = text.substr(line->begin, line->end - line->begin);
      if (line->ends_line) alone.remove_suffix(1);
      std::string error;
      const std::optional<bool> matched = matcher_->matches(alone, error);
      if (matched.value_or(false)) kept.push_back(*line);
      if (!matched) undecided(*line, error);
      from = line->end;
      ++line;
    }
    batch_.lines = std::move(kept);
  }

  void undecided(const Line& line, const std::string& error) {
    std::fprintf(
        stderr,
        "tapline-log: %s: --grep cannot tell whether the line of %zu bytes at %s matches: %s\n",
        feed_.source.folder.c_str(), line.end - line.begin,
        format_stamp(line.time, feed_.options.utc).c_str(), error.c_str());
    undecided_ = true;
  }

  // Hands the batch's whole lines over (waiting while the merger has enough of this source);
  // a line not yet ended stays. False once the merger stopped.
  bool hand_over() {
    Batch next;
    if (in_line_) {
      next.bytes.assign(batch_.bytes, line_start_);
      batch_.bytes.resize(line_start_);
      line_start_ = 0;
    }
    if (matcher_) keep_matching();
    bool going = true;
    if (!batch_.lines.empty()) {
      std::unique_lock lock(shared_.mutex);
      shared_.room.wait(lock,
                        [&] { return feed_.queue.size() < queued_batches || shared_.stopping; });
      going = !shared_.stopping;
      if (going) {
        feed_.queue.push_back(std::move(batch_));
        feed_.idle = false;
        feed_.bound.reset();  // its lines say the rest
        shared_.changed.notify_all();
      }
    }
    batch_ = std::move(next);
    return going;
  }

  Feed& feed_;
  Shared& shared_;
  std::size_t limit_;
  std::optional<Pattern::Matcher> matcher_;
  Batch batch_;
  bool in_line_ = false;
  bool undecided_ = false;  // a line --grep could not decide: the status says so
  std::size_t line_start_ = 0;
  Millis line_time_ = 0;
};

void read_feed(Feed& feed, Shared& shared, const Pattern* pattern) {
  LineCutter cutter(feed, shared, pattern);
  const Delivery delivery{
      [&](std::string_view bytes, Millis time) { return cutter.take(bytes, time); },
      [&] { return cutter.idle(); }, [&](Millis time) { return cutter.ahead(time); }};
  cutter.finish(run(feed.options, feed.source.folder, delivery));
}

// "2026-12-15T03:00:00.250+05:30", formatted once a second: most lines share theirs.
class StampCache {
 public:
  explicit StampCache(bool utc) : utc_(utc) {}
  const std::string& at(Millis time) {
    const Millis second = time >= 0 ? time / 1000 : -((-time + 999) / 1000);
    if (prefix_.empty() || second != second_) {
      const std::string full = format_stamp(second * 1000, utc_);
      second_ = second;
      prefix_ = full.substr(0, full.size() - 10);  // up to the seconds
      zone_ = full.substr(full.size() - 6);
    }
    std::array<char, 8> fraction{};
    std::snprintf(fraction.data(), fraction.size(), ".%03d",
                  static_cast<int>(time - second * 1000));
    stamp_ = prefix_ + fraction.data() + zone_;
    return stamp_;
  }

 private:
  bool utc_;
  Millis second_ = 0;
  std::string prefix_;
  std::string zone_;
  std::string stamp_;
};

// A JSON string whose characters U+0000 to U+00FF each stand for one byte: any bytes, exactly.
void append_json_bytes(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f) {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
      out += escaped.data();
    } else {
      out += c;
    }
  }
  out += '"';
}

// The merged lines as the options write them.
class Writer {
 public:
  Writer(const Options& options, int fd, bool labelled)
      : fd_(fd),
        stamps_(options.timestamps),
        json_(options.json),
        labelled_(labelled),
        cache_(options.utc) {}

  void line(const Feed& feed, std::string_view bytes, Millis time, bool ends_line) {
    if (json_) {
      buffer_ +=
          "{\"ms\":" + std::to_string(time) + ",\"time\":\"" + cache_.at(time) + "\",\"source\":";
      append_json_bytes(buffer_, feed.source.label);
      buffer_ += ",\"data\":";
      append_json_bytes(buffer_, bytes);
      buffer_ += "}\n";
    } else if (stamps_ && labelled_) {
      // One output line each; a piece without its own newline gets one, said by the backslash
      // after the label, so that each source's bytes can be taken back out exactly.
      buffer_ += cache_.at(time);
      buffer_ += ' ';
      buffer_ += feed.label;
      buffer_ += ends_line ? " " : "\\ ";
      buffer_.append(bytes);
      if (!ends_line) buffer_ += '\n';
    } else if (stamps_) {
      if (at_line_start_) {
        buffer_ += cache_.at(time);
        buffer_ += ' ';
      }
      buffer_.append(bytes);
    } else {
      if (labelled_ && &feed != last_) {
        if (!at_line_start_) buffer_ += '\n';
        buffer_ += "-- " + feed.label + " --\n";
      }
      buffer_.append(bytes);
    }
    at_line_start_ = !bytes.empty() && bytes.back() == '\n';
    last_ = &feed;
    if (buffer_.size() >= flush_at) flush();
  }

  void flush() {
    if (buffer_.empty() || failed_) return;
    if (!tapline::write_all(fd_, buffer_)) {
      std::fprintf(stderr, "tapline-log: cannot write the output: %s\n", std::strerror(errno));
      failed_ = true;
    }
    buffer_.clear();
  }

  bool failed() const { return failed_; }
  bool pending() const { return !buffer_.empty() && !failed_; }

 private:
  int fd_;
  bool stamps_;
  bool json_;
  bool labelled_;
  StampCache cache_;
  std::string buffer_;
  bool at_line_start_ = true;
  const Feed* last_ = nullptr;
  bool failed_ = false;
};

// The last `count` lines of what was merged, held until every source has written its part: then
// they go out.
class LastLines {
 public:
  explicit LastLines(std::uint64_t count) : count_(count) {}
  void add(const Feed& feed, std::string_view bytes, Millis time, bool ends_line) {
    held_.push_back({&feed, std::string(bytes), time, ends_line});
    if (ends_line) ++whole_;
    while (!held_.empty() && whole_ + (held_.back().ends_line ? 0 : 1) > count_) {
      if (held_.front().ends_line) --whole_;
      held_.pop_front();
    }
  }
  void write(Writer& writer) {
    for (const Held& h : held_) writer.line(*h.feed, h.bytes, h.time, h.ends_line);
    held_.clear();
  }

 private:
  struct Held {
    const Feed* feed;   // cppcheck-suppress unusedStructMember ; read in write()
    std::string bytes;  // cppcheck-suppress unusedStructMember
    Millis time;
    bool ends_line;  // cppcheck-suppress unusedStructMember
  };
  std::uint64_t count_;
  std::uint64_t whole_ = 0;
  std::deque<Held> held_;
};

}  // namespace

int run_merged(const Options& options, const std::vector<Source>& sources, const Pattern* pattern,
               int out) {
  Shared shared;
  std::vector<std::unique_ptr<Feed>> feeds;
  // Each source read as one folder is; times are written here, and the last lines, with a
  // pattern, are counted here among the lines it keeps.
  Options each = options;
  each.timestamps = false;
  if (pattern != nullptr) each.lines.reset();
  auto start = [&](const Source& source, const Options& reading) {
    auto feed = std::make_unique<Feed>();
    feed->source = source;
    feed->options = reading;
    feed->label = shown_label(source.label);
    Feed& f = *feed;
    {
      const std::lock_guard lock(shared.mutex);
      feeds.push_back(std::move(feed));
    }
    f.thread = std::thread(read_feed, std::ref(f), std::ref(shared), pattern);
  };
  for (const Source& source : sources) start(source, each);

  const bool watching = options.follow && watches_root(options);
  Writer writer(options, out, sources.size() > 1 || watches_root(options));
  std::optional<LastLines> last_lines;
  if (options.lines) last_lines.emplace(*options.lines);
  auto next_scan = std::chrono::steady_clock::now() + rescan_every;

  for (;;) {
    Feed* pick = nullptr;
    bool finished = false;
    {
      std::unique_lock lock(shared.mutex);
      for (;;) {
        bool all_done = true;
        pick = nullptr;
        for (const auto& feed : feeds) {
          if (!feed->has_line() && !feed->queue.empty()) {
            feed->current = std::move(feed->queue.front());
            feed->queue.pop_front();
            feed->next = 0;
            shared.room.notify_all();
          }
          const bool has = feed->has_line();
          all_done = all_done && !has && feed->done;
          // Strictly earlier: of equal times, the source given first goes first.
          if (has && (pick == nullptr || feed->head().time < pick->head().time)) {
            pick = feed.get();
          }
        }
        // A source with no line yet holds the merge back, unless its first line is known to
        // come after the line picked. Held ones are let go when they may come first: as many
        // at once as there are cores to decompress them, the earliest first.
        auto may_come_first = [&](const Feed& feed) {
          return !feed.bound || pick == nullptr || *feed.bound <= pick->head().time;
        };
        bool waiting = false;
        std::size_t going = 0;
        for (const auto& feed : feeds) {
          if (feed->has_line() || feed->done || feed->idle) continue;
          if (feed->bound && !feed->released) continue;
          waiting = waiting || may_come_first(*feed);
          going += feed->bound ? 1 : 0;
        }
        for (;;) {
          Feed* earliest = nullptr;
          for (const auto& feed : feeds) {
            if (feed->has_line() || !feed->bound || feed->released) continue;
            if (earliest == nullptr || *feed->bound < *earliest->bound) earliest = feed.get();
          }
          if (earliest == nullptr || !may_come_first(*earliest)) break;
          if (going >= released_at_once && waiting) break;
          earliest->released = true;
          ++going;
          waiting = true;
          shared.room.notify_all();
        }
        if (pick != nullptr && !waiting) break;
        if (all_done && (!watching || options.until)) {
          finished = true;
          break;
        }
        if (!waiting) {
          // Every source has written all it has: the last lines go out, and what is written.
          if (last_lines) {
            last_lines->write(writer);
            last_lines.reset();
          }
          writer.flush();
          if (writer.failed()) {
            finished = true;
            break;
          }
        }
        if (watching && std::chrono::steady_clock::now() >= next_scan) break;
        if (!last_lines && writer.pending()) {
          // What is merged so far goes out before the merge waits for a source: the first line
          // shows as soon as it is known, not once a buffer is full.
          lock.unlock();
          writer.flush();
          lock.lock();
          if (writer.failed()) {
            finished = true;
            break;
          }
          continue;
        }
        shared.changed.wait_for(lock, idle_wait);
      }
    }
    if (finished) break;
    if (pick == nullptr) {
      // Instances that started since: read from their beginning, as they are new.
      next_scan = std::chrono::steady_clock::now() + rescan_every;
      for (const Source& found : instances_wanted(options)) {
        const bool known = std::any_of(feeds.begin(), feeds.end(), [&](const auto& feed) {
          return feed->source.folder == found.folder;
        });
        if (known) continue;
        Options fresh = each;
        fresh.lines.reset();  // all it has: it is new
        start(found, fresh);
      }
      continue;
    }
    const Line& line = pick->head();
    const std::string_view bytes(pick->current.bytes.data() + line.begin, line.end - line.begin);
    if (last_lines) {
      last_lines->add(*pick, bytes, line.time, line.ends_line);
    } else {
      writer.line(*pick, bytes, line.time, line.ends_line);
    }
    ++pick->next;
    if (writer.failed()) break;
  }
  if (last_lines) last_lines->write(writer);
  writer.flush();
  {
    const std::lock_guard lock(shared.mutex);
    shared.stopping = true;
    shared.room.notify_all();
  }
  int status = writer.failed() ? 1 : 0;
  for (const auto& feed : feeds) {
    feed->thread.join();
    status = std::max(status, feed->status);
  }
  return status;
}

}  // namespace taplog
