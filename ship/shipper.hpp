// tapline-ship's work: each stream read through logfolder/ as tapline-log reads it, sent in
// messages from the position the collector last confirmed durable, within a bounded window, and
// the confirmed positions kept crash-safe in the state folder.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder.hpp"
#include "message.hpp"
#include "stream.hpp"

namespace ship {

struct Settings {
  std::string host;
  std::string prefix = "tapline";
  std::string machine_id;
  std::string state;         // folder of the confirmed positions
  double batch = 1;          // seconds a live byte may wait for more
  double resend_after = 30;  // seconds without a confirmation before sending again
  // Twice the collector's group (2 MiB) and more: a shipper catching up keeps sending while a
  // group is synced, rather than waiting for its acknowledgement.
  std::uint64_t window_bytes = std::uint64_t{16} << 20;
  // Enough that the bytes bind first on a backlog (about 200 KiB a full message): each stream's
  // share of these is what it may have in flight, and 16 streams need 8 each to keep busy.
  std::size_t window_messages = 128;
  std::size_t message_bytes = std::size_t{256} << 10;
};

struct Counts {
  std::uint64_t messages = 0;
  std::uint64_t bytes_sent = 0;  // of the streams
  std::uint64_t wire_bytes = 0;  // payloads
  std::uint64_t confirmed = 0;   // stream bytes confirmed since the start
  std::uint64_t resends = 0;     // times a stream went back to its confirmed position
  std::uint64_t gaps = 0;
  std::uint64_t refused = 0;  // messages the collector refused for a hole, as its acks tell
};

struct Stream {
  std::string instance;
  std::string folder;
  logfolder::Fd dir;
  fleet::Position confirmed;
  fleet::Position sent;  // what the messages sent reach
  struct Flight {
    fleet::Position end;
    std::size_t bytes = 0;         // on the wire
    std::size_t stream_bytes = 0;  // of the stream
  };
  std::deque<Flight> flight;
  std::uint64_t flight_bytes = 0;
  double progress_at = 0;
  std::optional<std::uint64_t> holes_seen;
  // Reading: the part at `sent`, and the bytes read from it not yet sent (a live stream's batch).
  std::unique_ptr<logfolder::PartFile> file;
  std::unique_ptr<logfolder::PartTimes> times;
  std::string file_stem;
  std::uint64_t file_offset = 0;
  std::string pending;
  fleet::Position pending_at;  // where its bytes begin
  std::vector<fleet::Run> pending_runs;
  double pending_since = -1;
  std::vector<std::string> stems;  // the writer's parts, in stream order
  double stems_at = -1e9;
  std::map<std::string, std::uint64_t> sizes;  // the last size seen of each part
  bool state_dirty = false;
  Counts counts;             // this stream's share of the shipper's
  double confirmed_at = -1;  // when a confirmation last moved `confirmed` (monotonic)
  std::map<std::string, std::uint64_t> closed_sizes;  // of the parts in the backlog but the last
  double said_stall_at = -1e9;
  double said_problem_at = -1e9;
};

// One stream's figures, for the metrics file.
struct StreamFigures {
  std::string instance;
  Counts counts;
  std::uint64_t backlog = 0;  // bytes in its folder after the confirmed position
  double confirmed_at = -1;   // monotonic; below 0 if nothing was confirmed since the start
};

class Shipper {
 public:
  using Publish = std::function<bool(const std::string& topic, const std::string& payload)>;
  Shipper(Settings settings, Publish publish, std::function<void(const std::string&)> say);

  // Ships this folder as INSTANCE, resuming from its kept position.
  void add(const std::string& instance, const std::string& folder);
  bool has(const std::string& instance) const { return streams_.contains(instance); }
  // An acknowledgement off the broker.
  void acknowledged(const std::string& topic, const std::string& payload, double now);
  // The broker's session began again: what was in flight may be gone.
  void reconnected(double now);
  // Sends what the window allows, fairly between streams; false if nothing was sent.
  bool send(double now);
  // Keeps the confirmed positions that changed (at most once a second each, or all now).
  void keep_positions(double now, bool all);
  const Counts& counts() const { return counts_; }
  std::size_t streams() const { return streams_.size(); }
  std::uint64_t in_flight() const { return flight_bytes_; }
  std::string ack_filter() const;
  // Each stream's figures, its folder looked at again if it is time to.
  std::vector<StreamFigures> figures(double now);

 private:
  bool step(Stream& stream, double now);
  bool send_gap(Stream& stream, const std::string& next, std::uint64_t lost, double now);
  bool send_pending(Stream& stream, double now);
  void rewind(Stream& stream, const fleet::Position& to, double now);
  void confirm(Stream& stream, const fleet::Position& held, double now);
  static void refresh_stems(Stream& stream, double now);
  static std::uint64_t backlog(Stream& stream, double now);
  bool publish_frame(Stream& stream, fleet::Frame& frame, const fleet::Position& end, double now);
  static bool open_at(Stream& stream, const fleet::Position& at);
  fleet::Frame frame_for(const Stream& stream) const;

  Settings settings_;
  Publish publish_;
  std::function<void(const std::string&)> say_;
  std::map<std::string, std::unique_ptr<Stream>> streams_;
  std::size_t turn_ = 0;  // the stream that goes first in the next round
  std::uint64_t flight_bytes_ = 0;
  std::size_t flight_messages_ = 0;
  Counts counts_;
  bool said_foreign_ = false;
  bool said_state_ = false;
  double last_state_write_ = -1e9;
};

// The position kept for a stream, or nothing (start) if none is kept or it cannot be read.
std::optional<fleet::Position> read_position(const std::string& state, const std::string& instance);
// Keeps it crash-safe: a temporary, synced, renamed over the old, the folder synced.
bool write_position(const std::string& state, const std::string& instance,
                    const fleet::Position& position);

}  // namespace ship
