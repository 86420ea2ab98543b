#include "collector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "hold.hpp"
#include "names.hpp"
#include "parts.hpp"
#include "record.hpp"
#include "stream.hpp"
#include "times.hpp"
#include "topics.hpp"

namespace collect {

using fleet::Position;
using logfolder::Fd;

namespace {

// Refusals come from the network, at its pace: one line at most this often, with a count of
// those not said.
constexpr double refusal_pause = 10;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a whole small file; false with errno if it cannot.
bool read_all(int dir, const char* name, std::string& text) {
  const Fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n == -1 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes a small file whole through a temporary, synced, renamed over it, the folder synced.
bool replace_file(int dir, const std::string& name, std::string_view text) {
  const std::string temporary = "." + name + ".new";
  {
    const Fd fd(openat(dir, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.is_open() || !write_all(fd.get(), text) || fsync(fd.get()) == -1) return false;
  }
  return renameat(dir, temporary.c_str(), dir, name.c_str()) == 0 && logfolder::sync_folder(dir);
}

// A folder under `parent`, made if missing; never a link out of it.
Fd sub_folder(int parent, const std::string& name) {
  if (mkdirat(parent, name.c_str(), 0755) == -1 && errno != EEXIST) return {};
  return Fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool not_after(const Position& a, const Position& b) {
  return !fleet::before(b, a);
}

// Cuts a file of a part back to `size`; a file not there holds nothing to cut.
bool cut_file(int dir, const std::string& name, std::uint64_t size) {
  const Fd fd(openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return errno == ENOENT;
  return ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
}

bool remove_file(int dir, const std::string& name) {
  return unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

std::string shown(const Position& position) {
  return position.stem.empty() ? "the start"
                               : position.stem + " byte " + std::to_string(position.offset);
}

}  // namespace

Collector::Collector(int root, std::string root_path, std::function<void(const std::string&)> say,
                     GroupSync group_sync)
    : root_(root),
      root_path_(std::move(root_path)),
      say_(std::move(say)),
      group_sync_(group_sync) {}

void Collector::refuse(const std::string& why, double now) {
  ++counts_.refused;
  if (now - last_refusal_said_ < refusal_pause) {
    ++refusals_unsaid_;
    return;
  }
  std::string line = "refused: " + why;
  if (refusals_unsaid_ > 0) {
    line += " (and " + std::to_string(refusals_unsaid_) + " more not said since the last)";
  }
  say_(line);
  last_refusal_said_ = now;
  refusals_unsaid_ = 0;
}

// The machine that ships under `host`: the first one seen, kept in the host's folder, is the only
// one taken there.
bool Collector::host_machine(const std::string& host, const std::string& machine_id,
                             std::string& problem) {
  auto known = machines_.find(host);
  if (known == machines_.end()) {
    Fd folder = sub_folder(root_, host);
    if (!folder.is_open()) {
      problem = "cannot open " + root_path_ + "/" + host + ": " + std::strerror(errno);
      return false;
    }
    std::string text;
    if (read_all(folder.get(), machine_name, text)) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
    } else if (errno == ENOENT) {
      text = machine_id;
      if (!replace_file(folder.get(), machine_name, text + "\n")) {
        problem = "cannot keep " + host + "'s machine id: " + std::strerror(errno);
        return false;
      }
    } else {
      problem = "cannot read " + host + "/" + machine_name + ": " + std::strerror(errno);
      return false;
    }
    hosts_.emplace(host, std::move(folder));
    known = machines_.emplace(host, text).first;
  }
  if (known->second != machine_id) {
    problem =
        "machine " + machine_id + " ships as " + host + ", which machine " + known->second +
        " already ships as: two gateways under one name are never mixed (give each its own --host)";
    return false;
  }
  return true;
}

Stream* Collector::open_stream(const std::string& host, const std::string& instance,
                               std::string& problem) {
  const std::string label = host + "/" + instance;
  if (auto found = streams_.find(label); found != streams_.end()) {
    return found->second->broken ? nullptr : found->second.get();
  }
  auto made = std::make_unique<Stream>();
  Stream& stream = *made;
  stream.label = label;
  stream.dir = sub_folder(hosts_.at(host).get(), instance);
  if (!stream.dir.is_open()) {
    problem = "cannot open " + root_path_ + "/" + label + ": " + std::strerror(errno);
    return nullptr;
  }
  tapwriter::Hold hold = tapwriter::hold_folder(stream.dir.get());
  if (!hold.lock.is_open()) {
    problem = hold.taken_by_other
                  ? tapwriter::held_message(root_path_ + "/" + label, hold.holder)
                  : "cannot lock " + root_path_ + "/" + label + ": " + std::strerror(errno);
    return nullptr;
  }
  stream.lock = std::move(hold.lock);
  stream.compressor = std::make_unique<tapwriter::Compressor>(stream.dir.get(), stream.troubles);
  recover(stream);
  Stream* kept = made.get();
  streams_.emplace(label, std::move(made));
  return kept;
}

// Where the folder's stream ends, from its files: the last part's data as far as its times cover
// it. What lies beyond was never synced and acknowledged (a crash between a write and its
// acknowledgement): it is cut, and the shipper sends it again.
void Collector::recover(Stream& stream) {
  const logfolder::KeptParts kept = logfolder::kept_parts(stream.dir.get());
  stream.made = kept.own.stems;
  // A part whose files are all gone (removed by a cut back the record had not caught up with)
  // holds nothing of the stream.
  std::set<std::string> present;
  for (const logfolder::LogFile& file : kept.listing.logs) present.insert(file.stem);
  for (const logfolder::LogFile& file : kept.listing.orphan_times) present.insert(file.stem);
  std::erase_if(stream.made, [&](const std::string& stem) { return !present.contains(stem); });
  for (const logfolder::LogFile& file : kept.listing.logs) {
    if (file.plain && !file.compressed && stream.made.contains(file.stem) &&
        file.stem != *stream.made.rbegin()) {
      stream.compressor->enqueue(file.stem);
    }
  }
  if (!stream.made.empty()) {
    const std::string stem = *stream.made.rbegin();
    std::string problem;
    auto data = logfolder::PartFile::open(stream.dir.get(), logfolder::plain_name(stem), problem);
    std::uint64_t end = 0;
    if (data && data->compressed()) {
      end = data->content_size().value_or(0);
    } else if (data) {
      const std::uint64_t size = data->plain_size().value_or(0);
      std::string text;
      read_all(stream.dir.get(), logfolder::times_name(stem).c_str(), text);
      // The lines, whole, as far as they cover the data; a line running past it is cut to fit.
      std::string kept_text;
      std::uint64_t covered = 0;
      std::int64_t previous = logfolder::stem_ms(stem).value_or(0);
      std::string partial;
      logfolder::for_each_line(partial, text, [&](std::string_view line) {
        if (covered >= size) return;
        bool damaged = false;
        logfolder::Stamp stamp = logfolder::read_line(line, previous, damaged);
        previous = stamp.ms;
        stamp.count = std::min(stamp.count, size - covered);
        if (stamp.count == 0) return;
        covered += stamp.count;
        kept_text += logfolder::stamp_line(stamp);
      });
      end = covered;
      stream.times_size = kept_text.size();
      const Fd times(openat(stream.dir.get(), logfolder::times_name(stem).c_str(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
      const Fd plain(openat(stream.dir.get(), logfolder::plain_name(stem).c_str(),
                            O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (kept_text != text && times.is_open()) {
        if (ftruncate(times.get(), 0) == -1 || !write_all(times.get(), kept_text) ||
            fdatasync(times.get()) == -1) {
          say_(stream.label + ": cannot put right the times of " + stem + ": " +
               std::strerror(errno));
          stream.broken = true;
        }
      }
      if (size > end && plain.is_open()) {
        if (ftruncate(plain.get(), static_cast<off_t>(end)) == -1 || fdatasync(plain.get()) == -1) {
          say_(stream.label + ": cannot cut " + stem +
               " back to its acknowledged bytes: " + std::strerror(errno));
          stream.broken = true;
        }
      }
      stream.open_stem = "";  // reopened for appending at the next message
    }
    stream.written = {stem, end};
  }
  std::string gaps;
  if (read_all(stream.dir.get(), gaps_name, gaps)) {
    // The last whole line's part: the stream goes on from its start.
    std::string last;
    std::string partial;
    logfolder::for_each_line(partial, gaps, [&](std::string_view line) { last = line; });
    const std::size_t a = last.find(' ');
    const std::size_t b = a == std::string::npos ? a : last.find(' ', a + 1);
    const std::size_t c = b == std::string::npos ? b : last.find(' ', b + 1);
    if (c != std::string::npos) {
      const Position at{last.substr(b + 1, c - b - 1), 0};
      if (fleet::valid_stem(at.stem) && fleet::before(stream.written, at)) {
        stream.written = at;
        stream.times_size = 0;
      }
    }
  }
  stream.held = stream.written;
  stream.held_times_size = stream.times_size;
}

// Closes the part written into; what was written to it is synced with its group.
void Collector::close_part(Stream& stream) {
  if (stream.open_stem.empty()) return;
  if (stream.unsynced) {
    stream.closed_unsynced.push_back(std::move(stream.data));
    stream.closed_unsynced.push_back(std::move(stream.times));
  }
  stream.data = Fd();
  stream.times = Fd();
  stream.open_stem.clear();
}

bool Collector::open_part(Stream& stream, const std::string& stem) {
  close_part(stream);
  // The part before is complete (also one a restart left plain): compressed once it is durable.
  const std::string& before = stream.written.stem;
  if (!before.empty() && before != stem && stream.made.contains(before) &&
      std::find(stream.complete.begin(), stream.complete.end(), before) == stream.complete.end()) {
    stream.complete.push_back(before);
  }
  const bool known = stream.made.contains(stem);
  auto files = known ? logfolder::reopen_part(stream.dir.get(), stem)
                     : logfolder::create_part(stream.dir.get(), stem);
  if (!files) return false;
  stream.made.insert(stem);
  stream.folder_unsynced = true;
  if (stem != stream.held.stem && std::find(stream.opened_since.begin(), stream.opened_since.end(),
                                            stem) == stream.opened_since.end()) {
    stream.opened_since.push_back(stem);
  }
  if (!files->times.is_open()) {
    errno = files->times_error;
    return false;
  }
  struct stat info {};
  if (fstat(files->times.get(), &info) == -1) return false;
  stream.data = std::move(files->data);
  stream.times = std::move(files->times);
  stream.times_size = static_cast<std::uint64_t>(info.st_size);
  stream.open_stem = stem;
  return true;
}

void Collector::write_data(Stream& stream, const fleet::Frame& frame, fleet::Contents& contents) {
  std::vector<fleet::Run>& runs = contents.runs;
  std::string_view bytes = contents.data();
  // A message that begins inside what is held (sent again from an older acknowledgement, cut
  // another way): only its new bytes are taken.
  if (frame.at.stem == stream.written.stem && frame.at.offset < stream.written.offset) {
    std::uint64_t skip = stream.written.offset - frame.at.offset;
    bytes.remove_prefix(skip);
    while (skip > 0) {
      const std::uint64_t part = std::min<std::uint64_t>(skip, runs.front().count);
      runs.front().count -= static_cast<std::uint32_t>(part);
      if (runs.front().count == 0) runs.erase(runs.begin());
      skip -= part;
    }
  }
  if (stream.open_stem != frame.at.stem && !open_part(stream, frame.at.stem)) {
    tapwriter::trouble(stream.troubles, tapwriter::Topic::folder,
                       "cannot open " + stream.label + "/" + frame.at.stem + ": " +
                           std::strerror(errno) + "; waiting for the message again");
    close_part(stream);
    return;
  }
  std::string lines;
  for (const fleet::Run& run : runs) lines += logfolder::stamp_line({run.ms, run.count});
  if (!write_all(stream.data.get(), bytes) || !write_all(stream.times.get(), lines)) {
    const int error = errno;
    // Back to what was there before, so that the message can be taken whole when sent again.
    // The part held this much before (none of it when the message opened it).
    const std::uint64_t before = frame.at.stem == stream.written.stem ? stream.written.offset : 0;
    if (ftruncate(stream.data.get(), static_cast<off_t>(before)) == -1 ||
        ftruncate(stream.times.get(), static_cast<off_t>(stream.times_size)) == -1) {
      say_(stream.label + ": cannot undo a failed write: " + std::strerror(errno) +
           "; nothing more taken for it until restarted");
      stream.broken = true;
    }
    tapwriter::trouble(stream.troubles, tapwriter::Topic::write,
                       "cannot write " + stream.label + "/" + frame.at.stem + ": " +
                           std::strerror(error) + "; waiting for the message again");
    return;
  }
  tapwriter::resolved(stream.troubles, tapwriter::Topic::write, stream.label + ": writing again");
  stream.times_size += lines.size();
  stream.written = {frame.at.stem, frame.at.offset + frame.data_size};
  if (!stream.unsynced) {
    stream.unsynced = true;
    ++unsynced_streams_;
  }
  unsynced_bytes_ += bytes.size();
  ++counts_.messages;
  counts_.bytes += bytes.size();
}

void Collector::write_gap(Stream& stream, const fleet::Frame& frame) {
  // What comes before the gap is made durable first, and the gap's line at once after it: no
  // cut back of a failed sync ever reaches behind a gap.
  if (stream.unsynced) {
    std::string failed;
    if (!sync_group({&stream}, failed)) {
      tapwriter::trouble(stream.troubles, tapwriter::Topic::sync,
                         "cannot sync " + failed + ": " + std::strerror(errno) +
                             "; cut back to what it held, taken again when sent again");
      cut_back(stream);
      return;
    }
    held_durable(stream);
  }
  const std::string lost =
      frame.gap_bytes == UINT64_MAX ? std::string("?") : std::to_string(frame.gap_bytes);
  const std::string line = (frame.after.stem.empty() ? std::string("-") : frame.after.stem) + " " +
                           std::to_string(frame.after.offset) + " " + frame.at.stem + " " + lost +
                           "\n";
  const Fd fd(openat(stream.dir.get(), gaps_name,
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.is_open() || !write_all(fd.get(), line) || fdatasync(fd.get()) == -1 ||
      !logfolder::sync_folder(stream.dir.get())) {
    tapwriter::trouble(stream.troubles, tapwriter::Topic::write,
                       "cannot note a gap in " + stream.label + ": " + std::strerror(errno) +
                           "; waiting for it again");
    return;
  }
  counts_.syncs += 2;
  close_part(stream);
  if (!stream.written.stem.empty() && stream.made.contains(stream.written.stem)) {
    stream.compressor->enqueue(stream.written.stem);
  }
  ++counts_.gaps;
  say_(stream.label + ": gap: the gateway lost " +
       (frame.gap_bytes == UINT64_MAX ? std::string("the bytes") : lost + " bytes") + " from " +
       shown(frame.after) + " before they were shipped; the stream goes on at " + frame.at.stem);
  stream.written = frame.at;
  stream.times_size = 0;
  stream.held = stream.written;
  stream.held_times_size = 0;
  stream.opened_since.clear();
  stream.ack_due = true;
}

void Collector::take(const std::string& topic, const std::string& payload,
                     const std::string& prefix, double now) {
  const auto parts = fleet::parse_topic(topic, prefix);
  if (!parts || parts->ack) {
    std::string shown_topic;
    for (const char c : topic.substr(0, 80)) shown_topic += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (!parts)
      refuse("topic " + shown_topic + ": not PREFIX/HOST/INSTANCE/data with plain names", now);
    return;
  }
  std::string problem;
  const auto frame = fleet::decode(payload, problem);
  if (!frame) {
    refuse(parts->host + "/" + parts->instance + ": " + problem, now);
    return;
  }
  // Opened whatever its position: a bomb is refused as such, not taken for a hole.
  auto contents = frame->kind == fleet::Kind::data
                      ? fleet::open_data(*frame, problem)
                      : std::optional<fleet::Contents>(fleet::Contents{});
  if (!contents) {
    refuse(parts->host + "/" + parts->instance + ": " + problem, now);
    return;
  }
  if (frame->host != parts->host || frame->instance != parts->instance) {
    refuse(parts->host + "/" + parts->instance + ": the message is of " + frame->host + "/" +
               frame->instance,
           now);
    return;
  }
  if (!host_machine(parts->host, frame->machine_id, problem)) {
    refuse(problem, now);
    return;
  }
  Stream* found = open_stream(parts->host, parts->instance, problem);
  if (found == nullptr) {
    if (!problem.empty()) refuse(problem, now);
    return;
  }
  Stream& stream = *found;
  if (!stream.announced.empty()) {
    waiting_.push_back({topic, payload, prefix});  // after the one that opens its part
    return;
  }
  stream.ack_due = true;
  const Position end = frame->kind == fleet::Kind::gap
                           ? frame->at
                           : Position{frame->at.stem, frame->at.offset + frame->data_size};
  if (not_after(end, stream.written)) {
    ++counts_.duplicates;
    return;
  }
  const bool follows = frame->after == stream.written ||
                       (frame->kind == fleet::Kind::data && frame->at.stem == stream.written.stem &&
                        frame->at.offset < stream.written.offset);
  if (!follows) {
    ++counts_.holes;
    ++stream.holes;
    return;
  }
  if (frame->kind == fleet::Kind::gap) {
    write_gap(stream, *frame);
    return;
  }
  if (!stream.made.contains(frame->at.stem)) {
    // A new part: in the record now, synced with the others of the group (all the streams'
    // parts at a midnight's rotation, one sync), and its files made only then.
    if (!logfolder::note_in_record(stream.dir.get(), '+', frame->at.stem, false)) {
      tapwriter::trouble(stream.troubles, tapwriter::Topic::folder,
                         "cannot note " + frame->at.stem + " in the record of " + stream.label +
                             ": " + std::strerror(errno) + "; waiting for the message again");
      return;
    }
    stream.announced = frame->at.stem;
    waiting_.push_back({topic, payload, prefix});
    return;
  }
  write_data(stream, *frame, *contents);
}

// One sync for the whole group. False with errno if any of it failed, and `failed` naming what:
// then none of it counts.
bool Collector::sync_group(const std::vector<Stream*>& group, std::string& failed) {
  // Names what failed, errno kept for the caller's message.
  const auto failed_at = [&](const std::string& what) {
    const int error = errno;
    failed = what;
    errno = error;
    return false;
  };
  if (group_sync_ == GroupSync::filesystem) {
    // Since Linux 5.8 syncfs(2) reports a failed writeback of any file of the filesystem since
    // the root was opened or last synced: ours, or another program's, a failure all the same.
    ++counts_.syncs;
    return syncfs(root_) == 0 || failed_at("the filesystem of " + root_path_);
  }
  const auto sync = [this](const Fd& fd) {
    if (!fd.is_open()) return true;
    ++counts_.syncs;
    return fdatasync(fd.get()) == 0;
  };
  return std::all_of(group.begin(), group.end(), [&](Stream* stream) {
    const auto folder = [&] { return root_path_ + "/" + stream->label; };
    // The closed parts' files are not known by name here: their folder is named.
    if (!std::all_of(stream->closed_unsynced.begin(), stream->closed_unsynced.end(), sync)) {
      return failed_at(folder());
    }
    if (!sync(stream->data) || !sync(stream->times)) {
      return failed_at(folder() + "/" + stream->open_stem);
    }
    if (!stream->folder_unsynced) return true;
    ++counts_.syncs;
    return logfolder::sync_folder(stream->dir.get()) || failed_at(folder());
  });
}

void Collector::held_durable(Stream& stream) {
  if (stream.unsynced) --unsynced_streams_;
  stream.unsynced = false;
  stream.folder_unsynced = false;
  stream.closed_unsynced.clear();
  stream.opened_since.clear();
  for (const std::string& stem : stream.complete) stream.compressor->enqueue(stem);
  stream.complete.clear();
  stream.held = stream.written;
  stream.held_times_size = stream.times_size;
  stream.ack_due = true;
}

// What a failed sync covered may never reach the disk, though it reads back as written (the
// kernel takes a failed writeback's pages as clean): the stream goes back to what it held, its
// parts opened since removed, and takes the rest again when it is sent again.
void Collector::cut_back(Stream& stream) {
  if (stream.unsynced) --unsynced_streams_;
  stream.unsynced = false;
  stream.data = Fd();
  stream.times = Fd();
  stream.open_stem.clear();
  stream.closed_unsynced.clear();
  stream.complete.clear();
  const int dir = stream.dir.get();
  bool cut = true;
  // Files first, the record after: a part the record names without files holds nothing.
  for (const std::string& stem : stream.opened_since) {
    cut = cut && remove_file(dir, logfolder::times_name(stem)) &&
          remove_file(dir, logfolder::plain_name(stem)) && logfolder::sync_folder(dir) &&
          logfolder::note_in_record(dir, '-', stem);
    if (cut) stream.made.erase(stem);
  }
  stream.opened_since.clear();
  if (cut && !stream.held.stem.empty()) {
    cut = cut_file(dir, logfolder::plain_name(stream.held.stem), stream.held.offset) &&
          cut_file(dir, logfolder::times_name(stream.held.stem), stream.held_times_size);
  }
  if (!cut) {
    say_(stream.label + ": cannot cut it back to its acknowledged bytes: " + std::strerror(errno) +
         "; nothing more taken for it until restarted");
    stream.broken = true;
  }
  stream.written = stream.held;
  stream.times_size = stream.held_times_size;
  stream.ack_due = true;
}

// The parts announced since the last group: their record lines synced, in one sync, and then
// the messages that waited for them taken.
void Collector::open_announced() {
  for (int round = 0; round < 4 && !waiting_.empty(); ++round) {
    std::vector<Stream*> announcing;
    for (auto& [label, stream] : streams_) {
      if (!stream->announced.empty()) announcing.push_back(stream.get());
    }
    bool synced = true;
    if (group_sync_ == GroupSync::filesystem) {
      ++counts_.syncs;
      synced = syncfs(root_) == 0;
    } else {
      for (Stream* stream : announcing) {
        const Fd record(
            openat(stream->dir.get(), logfolder::record_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        ++counts_.syncs;
        synced = record.is_open() && fdatasync(record.get()) == 0;
        if (!synced) break;
      }
    }
    if (!synced) {
      // Nothing is made of them: a line the record keeps for a part without files names
      // nothing, and the messages come again.
      tapwriter::trouble(troubles_, tapwriter::Topic::sync,
                         "cannot sync the records of " + std::to_string(announcing.size()) +
                             " new parts: " + std::strerror(errno) +
                             "; waiting for their messages again");
      for (Stream* stream : announcing) stream->announced.clear();
      waiting_.clear();
      return;
    }
    for (Stream* stream : announcing) {
      stream->made.insert(stream->announced);
      stream->announced.clear();
    }
    const auto messages = std::move(waiting_);
    waiting_.clear();
    for (const auto& [topic, payload, prefix] : messages) {
      take(topic, payload, prefix, -1e9);  // already taken once: no refusal to say
    }
  }
}

std::vector<std::pair<std::string, fleet::Ack>> Collector::commit() {
  open_announced();
  std::vector<Stream*> group;
  for (auto& [label, stream] : streams_) {
    if (stream->unsynced) group.push_back(stream.get());
  }
  unsynced_bytes_ = 0;
  if (!group.empty()) {
    std::string failed;
    if (sync_group(group, failed)) {
      tapwriter::resolved(troubles_, tapwriter::Topic::sync, "syncing again");
      for (Stream* stream : group) held_durable(*stream);
    } else {
      tapwriter::trouble(troubles_, tapwriter::Topic::sync,
                         "cannot sync " + failed + ": " + std::strerror(errno) + "; the " +
                             std::to_string(group.size()) +
                             " streams written since the last sync are cut back to what they "
                             "held, and taken again when sent again");
      for (Stream* stream : group) cut_back(*stream);
    }
  }
  std::vector<std::pair<std::string, fleet::Ack>> acks;
  for (auto& [label, stream] : streams_) {
    if (!stream->ack_due) continue;
    stream->ack_due = false;
    const std::string host = label.substr(0, label.find('/'));
    acks.emplace_back(label, fleet::Ack{machines_.at(host), stream->held, stream->holes});
  }
  return acks;
}

void Collector::acknowledge_again(const std::string& label) {
  if (const auto found = streams_.find(label); found != streams_.end()) {
    found->second->ack_due = true;
  }
}

void Collector::compress(double now, double budget) {
  const double until = now + budget;
  for (auto& [label, stream] : streams_) {
    while (stream->compressor->ready(now) && now < until) {
      stream->compressor->step(now);
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }
}

}  // namespace collect
