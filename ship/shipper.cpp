#include "shipper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "names.hpp"
#include "topics.hpp"

namespace ship {

using fleet::Position;
using logfolder::Fd;

namespace {

constexpr double stems_every = 0.5;  // seconds between looks at a folder's parts
constexpr double say_pause = 60;     // a stream's stall or read problem said at most this often
constexpr double keep_every = 1;     // seconds between writes of a position that moves

std::string position_name(const std::string& instance) {
  return instance + ".position";
}

std::string shown(const Position& position) {
  return position.stem.empty() ? "the start"
                               : position.stem + " byte " + std::to_string(position.offset);
}

bool not_after(const Position& a, const Position& b) {
  return !fleet::before(b, a);
}

}  // namespace

std::optional<Position> read_position(const std::string& state, const std::string& instance) {
  const Fd fd(open((state + "/" + position_name(instance)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::nullopt;
  char buffer[128];
  const ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
  Position position{std::string(text.substr(0, space)), 0};
  const std::string_view digits = text.substr(space + 1, text.size() - space - 2);
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), position.offset);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (position.stem == "-") position.stem.clear();
  if (!position.stem.empty() && !fleet::valid_stem(position.stem)) return std::nullopt;
  return position;
}

bool write_position(const std::string& state, const std::string& instance,
                    const Position& position) {
  const std::string path = state + "/" + position_name(instance);
  const std::string temporary = state + "/." + position_name(instance) + ".new";
  const std::string text = (position.stem.empty() ? std::string("-") : position.stem) + " " +
                           std::to_string(position.offset) + "\n";
  {
    const Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.is_open()) return false;
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd.get()) == -1) {
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) == -1) return false;
  const Fd dir(open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.is_open() && logfolder::sync_folder(dir.get());
}

Shipper::Shipper(Settings settings, Publish publish, std::function<void(const std::string&)> say)
    : settings_(std::move(settings)), publish_(std::move(publish)), say_(std::move(say)) {}

std::string Shipper::ack_filter() const {
  return settings_.prefix + "/" + settings_.host + "/+/ack";
}

void Shipper::add(const std::string& instance, const std::string& folder) {
  auto stream = std::make_unique<Stream>();
  stream->instance = instance;
  stream->folder = folder;
  stream->confirmed = read_position(settings_.state, instance).value_or(Position{});
  stream->sent = stream->confirmed;
  streams_.emplace(instance, std::move(stream));
}

void Shipper::rewind(Stream& stream, const Position& to, double now) {
  flight_bytes_ -= stream.flight_bytes;
  flight_messages_ -= stream.flight.size();
  stream.flight.clear();
  stream.flight_bytes = 0;
  stream.sent = to;
  stream.pending.clear();
  stream.pending_runs.clear();
  stream.pending_since = -1;
  stream.file.reset();
  stream.times.reset();
  stream.progress_at = now;
  ++counts_.resends;
  ++stream.counts.resends;
}

void Shipper::confirm(Stream& stream, const Position& held, double now) {
  stream.confirmed = held;
  // The sizes of parts before the confirmed one are never asked again (a gap begins at or after
  // what was sent): a stream that rotates often for months would otherwise keep them all.
  stream.sizes.erase(stream.sizes.begin(), stream.sizes.lower_bound(held.stem));
  stream.state_dirty = true;
  stream.progress_at = now;
  stream.confirmed_at = now;
  while (!stream.flight.empty() && not_after(stream.flight.front().end, held)) {
    stream.flight_bytes -= stream.flight.front().bytes;
    flight_bytes_ -= stream.flight.front().bytes;
    counts_.confirmed += stream.flight.front().stream_bytes;
    stream.counts.confirmed += stream.flight.front().stream_bytes;
    --flight_messages_;
    stream.flight.pop_front();
  }
  // The collector holds more than was sent from here (sent before a restart of ours).
  if (fleet::before(stream.sent, held)) {
    rewind(stream, held, now);
    --counts_.resends;  // not a resend: a move forward
    --stream.counts.resends;
  }
}

void Shipper::acknowledged(const std::string& topic, const std::string& payload, double now) {
  const auto parts = fleet::parse_topic(topic, settings_.prefix);
  if (!parts || !parts->ack || parts->host != settings_.host) return;
  const auto found = streams_.find(parts->instance);
  if (found == streams_.end()) return;
  Stream& stream = *found->second;
  std::string problem;
  const auto ack = fleet::decode_ack(payload, problem);
  if (!ack) {
    say_("acknowledgement of " + parts->instance + " unreadable: " + problem);
    return;
  }
  if (ack->machine_id != settings_.machine_id) {
    if (!said_foreign_) {
      said_foreign_ = true;
      say_("the collector holds " + settings_.host + " for machine " + ack->machine_id +
           ", not this one (" + settings_.machine_id +
           "): it refuses this gateway's messages; give it a --host of its own");
    }
    return;
  }
  const bool first = !stream.holes_seen;
  const bool refused = !first && *stream.holes_seen != ack->holes;
  if (refused && ack->holes > *stream.holes_seen) {
    counts_.refused += ack->holes - *stream.holes_seen;
    stream.counts.refused += ack->holes - *stream.holes_seen;
  }
  stream.holes_seen = ack->holes;
  if (refused || (first && fleet::before(ack->held, stream.confirmed))) {
    // The collector holds less than we took it to: from what it holds.
    stream.confirmed = ack->held;
    stream.state_dirty = true;
    rewind(stream, ack->held, now);
  } else if (fleet::before(stream.confirmed, ack->held)) {
    confirm(stream, ack->held, now);
  }
}

void Shipper::reconnected(double now) {
  for (auto& [instance, stream] : streams_) {
    if (!stream->flight.empty()) rewind(*stream, stream->confirmed, now);
  }
}

void Shipper::refresh_stems(Stream& stream, double now) {
  if (now - stream.stems_at < stems_every) return;
  stream.stems_at = now;
  if (!stream.dir.is_open()) {
    stream.dir = Fd(open(stream.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!stream.dir.is_open()) return;
  }
  const logfolder::KeptParts kept = logfolder::kept_parts(stream.dir.get());
  if (!kept.listing.error.empty() && kept.own.stems.empty()) {
    stream.dir = Fd();  // the folder was removed or replaced: opened again next time
    return;
  }
  stream.stems.assign(kept.own.stems.begin(), kept.own.stems.end());
  for (const logfolder::LogFile& file : kept.listing.logs) {
    if (file.plain) stream.sizes[file.stem] = std::max(stream.sizes[file.stem], file.plain_size);
  }
}

// What the folder holds after the confirmed position. Each part's size is read from the part
// itself (a compressed part's from its frame's header): a size seen in a listing may be of a part
// compressed since. Closed parts do not change, and are read once.
std::uint64_t Shipper::backlog(Stream& stream, double now) {
  refresh_stems(stream, now);
  const Position& from = stream.confirmed;
  std::map<std::string, std::uint64_t> closed;
  std::uint64_t bytes = 0;
  for (auto stem = std::lower_bound(stream.stems.begin(), stream.stems.end(), from.stem);
       stem != stream.stems.end(); ++stem) {
    const bool last = *stem == stream.stems.back();
    std::optional<std::uint64_t> size;
    if (const auto known = stream.closed_sizes.find(*stem); known != stream.closed_sizes.end()) {
      size = known->second;
    } else {
      std::string problem;
      const auto file =
          logfolder::PartFile::open(stream.dir.get(), logfolder::plain_name(*stem), problem);
      if (file) size = file->content_size();
    }
    if (!size) continue;
    if (!last) closed.emplace(*stem, *size);
    const std::uint64_t start = *stem == from.stem ? from.offset : 0;
    if (*size > start) bytes += *size - start;
  }
  stream.closed_sizes = std::move(closed);  // only those still ahead
  return bytes;
}

std::vector<StreamFigures> Shipper::figures(double now) {
  std::vector<StreamFigures> figures;
  for (auto& [instance, stream] : streams_) {
    figures.push_back({instance, stream->counts, backlog(*stream, now), stream->confirmed_at});
  }
  return figures;
}

bool Shipper::open_at(Stream& stream, const Position& at) {
  std::string problem;
  stream.file =
      logfolder::PartFile::open(stream.dir.get(), logfolder::plain_name(at.stem), problem);
  if (!stream.file) {
    stream.times.reset();
    return false;
  }
  stream.times = std::make_unique<logfolder::PartTimes>(stream.dir.get(), at.stem);
  stream.file_stem = at.stem;
  stream.file_offset = stream.file->skip(at.offset);
  if (const auto size = stream.file->content_size()) {
    stream.sizes[at.stem] = std::max(stream.sizes[at.stem], *size);
  }
  return stream.file_offset == at.offset;
}

fleet::Frame Shipper::frame_for(const Stream& stream) const {
  fleet::Frame frame;
  frame.machine_id = settings_.machine_id;
  frame.host = settings_.host;
  frame.instance = stream.instance;
  frame.after = stream.sent;
  return frame;
}

bool Shipper::publish_frame(Stream& stream, fleet::Frame& frame, const Position& end, double now) {
  const std::string payload = fleet::encode(frame);
  if (!publish_(fleet::data_topic(settings_.prefix, settings_.host, stream.instance), payload)) {
    return false;
  }
  if (stream.flight.empty()) stream.progress_at = now;
  stream.flight.push_back({end, payload.size(), frame.data_size});
  stream.flight_bytes += payload.size();
  flight_bytes_ += payload.size();
  ++flight_messages_;
  stream.sent = end;
  ++counts_.messages;
  counts_.wire_bytes += payload.size();
  ++stream.counts.messages;
  stream.counts.wire_bytes += payload.size();
  return true;
}

// A gap from `sent` to the start of part `next`: what retention or damage took before it was
// confirmed, said and counted, never passed over in silence.
bool Shipper::send_gap(Stream& stream, const std::string& next, std::uint64_t lost, double now) {
  fleet::Frame frame = frame_for(stream);
  frame.kind = fleet::Kind::gap;
  frame.at = {next, 0};
  frame.gap_bytes = lost;
  if (!publish_frame(stream, frame, frame.at, now)) return false;
  ++counts_.gaps;
  ++stream.counts.gaps;
  say_(stream.instance + ": " + (lost == UINT64_MAX ? std::string("the") : std::to_string(lost)) +
       " bytes from " + shown(frame.after) +
       " cannot be read any more (removed or damaged on the gateway): sent as a gap");
  return true;
}

// One message of the stream, if one is due: its next bytes, or a gap where its parts are gone.
bool Shipper::step(Stream& stream, double now) {
  if (!stream.flight.empty() && now - stream.progress_at > settings_.resend_after) {
    if (now - stream.said_stall_at >= say_pause) {
      stream.said_stall_at = now;
      say_(stream.instance + ": no confirmation for " +
           std::to_string(static_cast<int>(settings_.resend_after)) + " s: sending again from " +
           shown(stream.confirmed));
    }
    rewind(stream, stream.confirmed, now);
  }
  refresh_stems(stream, now);
  if (stream.stems.empty() || !stream.dir.is_open()) return false;
  const auto next_after = [&](const std::string& stem) -> const std::string* {
    const auto next = std::upper_bound(stream.stems.begin(), stream.stems.end(), stem);
    return next == stream.stems.end() ? nullptr : &*next;
  };
  if (stream.pending.empty()) {
    // Where the next message begins: at `sent`, or at the start of a later part.
    Position at = stream.sent;
    if (at.stem.empty()) {
      at = {stream.stems.front(), 0};
    } else if (!std::binary_search(stream.stems.begin(), stream.stems.end(), at.stem)) {
      // Its part is gone (retention) before all of it was confirmed.
      const std::string* next = next_after(at.stem);
      if (next == nullptr) return false;
      std::uint64_t lost = 0;
      for (const auto& [stem, size] : stream.sizes) {
        if (stem < at.stem || stem >= *next) continue;
        const std::uint64_t from = stem == at.stem ? at.offset : 0;
        if (size > from) lost += size - from;
      }
      const bool known = stream.sizes.contains(at.stem);
      if (!known || lost > 0) return send_gap(stream, *next, known ? lost : UINT64_MAX, now);
      at = {*next, 0};  // it was all sent: nothing lost
    }
    if (!stream.file || stream.file_stem != at.stem || stream.file_offset != at.offset) {
      if (!open_at(stream, at)) {
        stream.file.reset();
        stream.stems_at = -1e9;  // look again at once: it may be gone
        return false;
      }
    }
    stream.pending_at = at;
  }
  for (int part = 0; part < 2; ++part) {
    const std::string stem = stream.file_stem;
    const bool newest = stem == stream.stems.back() && !stream.file->compressed();
    stream.times->refresh();
    std::uint64_t limit = stream.file_offset + (settings_.message_bytes - stream.pending.size());
    // The part being written: only the bytes its times already cover, so that each keeps the
    // time it will have on the gateway.
    if (newest) limit = std::min(limit, std::max(stream.times->covered(), stream.file_offset));
    std::vector<std::string> problems;
    const std::uint64_t begin = stream.file_offset;
    stream.file_offset = logfolder::read_part(
        *stream.file, *stream.times, stream.file_offset, limit,
        [&](std::string_view bytes, logfolder::Millis ms) {
          stream.pending.append(bytes);
          if (!stream.pending_runs.empty() && stream.pending_runs.back().ms == ms) {
            stream.pending_runs.back().count += static_cast<std::uint32_t>(bytes.size());
          } else {
            stream.pending_runs.push_back({ms, static_cast<std::uint32_t>(bytes.size())});
          }
          return true;
        },
        problems);
    const std::vector<std::string> time_problems = stream.times->take_problems();
    problems.insert(problems.end(), time_problems.begin(), time_problems.end());
    if (!problems.empty() && now - stream.said_problem_at >= say_pause) {
      stream.said_problem_at = now;
      say_(stream.instance + ": " + problems.front());
    }
    if (stream.file_offset > begin && stream.pending_since < 0) stream.pending_since = now;
    if (!stream.pending.empty()) {
      const bool full = stream.pending.size() >= settings_.message_bytes;
      const bool waited = now - stream.pending_since >= settings_.batch;
      // A closed part's bytes are all there: nothing to wait for.
      if (!full && !waited && newest) return false;
      return send_pending(stream, now);
    }
    // Nothing more in this part. Once a newer part exists it is complete (or unreadable from
    // here: the rest is a gap) and the stream goes on at the next part's start.
    const std::string* next = next_after(stem);
    if (newest || next == nullptr) return false;
    if (!problems.empty()) {
      const auto size = stream.sizes.find(stem);
      return send_gap(stream, *next,
                      size != stream.sizes.end() && size->second > stream.file_offset
                          ? size->second - stream.file_offset
                          : UINT64_MAX,
                      now);
    }
    const Position following{*next, 0};
    if (!open_at(stream, following)) {
      stream.file.reset();
      return false;
    }
    stream.pending_at = following;
  }
  return false;
}

bool Shipper::send_pending(Stream& stream, double now) {
  fleet::Frame frame = frame_for(stream);
  frame.at = stream.pending_at;
  frame.runs = stream.pending_runs;
  // A full message is a backlog's, where the processor sets the pace: zstd's fastest level. A
  // live batch is small, and the link sets the pace: level 3.
  const bool full = stream.pending.size() >= settings_.message_bytes;
  fleet::store_data(frame, stream.pending, full ? 1 : 3);
  const Position end{frame.at.stem, frame.at.offset + stream.pending.size()};
  if (!publish_frame(stream, frame, end, now)) return false;
  counts_.bytes_sent += stream.pending.size();
  stream.counts.bytes_sent += stream.pending.size();
  stream.pending.clear();
  stream.pending_runs.clear();
  stream.pending_since = -1;
  return true;
}

bool Shipper::send(double now) {
  const std::size_t share = std::max<std::size_t>(
      2, settings_.window_messages / std::max<std::size_t>(1, streams_.size()));
  std::vector<Stream*> order;
  for (auto& [instance, stream] : streams_) order.push_back(stream.get());
  if (order.empty()) return false;
  std::rotate(order.begin(), order.begin() + static_cast<long>(turn_ % order.size()), order.end());
  ++turn_;
  bool any = false;
  // Round after round, one message a stream each: a backlog never holds back a live stream more
  // than one message's worth.
  for (bool sent = true; sent;) {
    sent = false;
    for (Stream* stream : order) {
      if (flight_bytes_ >= settings_.window_bytes ||
          flight_messages_ >= settings_.window_messages) {
        return any;
      }
      if (stream->flight.size() >= share) continue;
      if (step(*stream, now)) sent = any = true;
    }
  }
  return any;
}

void Shipper::keep_positions(double now, bool all) {
  if (!all && now - last_state_write_ < keep_every) return;
  last_state_write_ = now;
  for (auto& [instance, stream] : streams_) {
    if (!stream->state_dirty) continue;
    if (write_position(settings_.state, instance, stream->confirmed)) {
      stream->state_dirty = false;
    } else if (!said_state_) {
      said_state_ = true;
      say_("cannot keep the confirmed position in " + settings_.state + ": " +
           std::strerror(errno) + "; a restart sends again from an older one");
    }
  }
}

}  // namespace ship
