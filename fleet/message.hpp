// What goes through the broker: a stream's bytes with their arrival times, or a gap, from the
// shipper; the position the collector holds durable, back to it. Binary, little-endian, each with
// a version byte first and a CRC-32C last, every length bounded before anything is allocated.
//
// A stream's position is a part's stem and an offset in the part's data: it names the same bytes
// across writer restarts and retention, on the gateway and in the collector's copy alike. Each
// message says the position it continues from (`after`), so that the collector takes it only
// where it holds exactly that much: never twice, never past a hole.
//
// A data message of version 2 (what the shipper sends) holds its arrival times inside its
// contents, ahead of the bytes, as varint differences: compressed together with the bytes they
// cost almost nothing, where version 1's twelve bytes a time beside them were more than a
// compressed catching-up stream's own bytes. Version 1 is still read, from shippers not yet
// upgraded; acknowledgements stay version 1.
//
// Encoding and decoding are exact inverses on the wire form (Frame); the contents of a
// compressed frame are opened apart, against their declared and capped sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

constexpr std::uint8_t wire_version = 2;  // of the data and gap messages sent
constexpr std::uint8_t ack_version = 1;
constexpr std::size_t max_data = std::size_t{1} << 20;  // bytes of a stream in one message
constexpr std::size_t max_runs = 65536;                 // arrival times in one message
constexpr std::size_t max_machine_id = 64;
constexpr std::size_t max_stem = 32;
// A message's largest possible size on the wire, for a broker's message_size_limit.
constexpr std::size_t max_message = max_data + max_runs * 15 + 1024;
// The longest a run is in version 2's times: a ten-byte difference and a five-byte count.
constexpr std::size_t max_run_bytes = 15;

struct Position {
  std::string stem;  // "" with offset 0: the stream's very start
  std::uint64_t offset = 0;
  bool operator==(const Position&) const = default;
};
// Stream order: by stem (the names sort in stream order), then offset.
bool before(const Position& a, const Position& b);

// A run of bytes that arrived at one time, as a times file's line says it.
struct Run {
  std::int64_t ms = 0;
  std::uint32_t count = 0;
  bool operator==(const Run&) const = default;
};

enum class Kind : std::uint8_t { data = 1, gap = 2 };

// A message of a stream, as on the wire.
struct Frame {
  std::uint8_t version = wire_version;
  Kind kind = Kind::data;
  bool compressed = false;  // `stored` is one zstd frame of the contents
  std::string machine_id;
  std::string host;
  std::string instance;
  Position after;  // what the stream holds before this message
  Position at;     // where its bytes (or the gap) begin: after's, or a later part's offset 0
  std::uint64_t gap_bytes = 0;  // a gap: the bytes of `at`'s part lost from at.offset on
  // Data: the bytes' times, their counts adding up to data_size. On the wire beside the bytes in
  // version 1; in version 2 what store_data takes them from, and inside the contents.
  std::vector<Run> runs;
  std::uint32_t run_count = 0;  // version 2: how many times the contents begin with
  std::uint32_t runs_size = 0;  // version 2: and in how many bytes
  std::uint32_t data_size = 0;
  // Version 1: the bytes. Version 2: the contents, the times (runs_size bytes) then the bytes.
  // Either as they are or compressed.
  std::string stored;
};

std::string encode(const Frame& frame);
// The frame, or why the payload is not one ("damaged: ...").
std::optional<Frame> decode(std::string_view payload, std::string& problem);

// Makes `frame` a data frame of the current version holding these bytes and `frame.runs`,
// compressed with zstd when that makes them smaller.
void store_data(Frame& frame, std::string_view data, int level = 3);

// What a data frame holds: the bytes and their times.
struct Contents {
  std::vector<Run> runs;
  std::string opened;       // as opened: the bytes from data_at on
  std::size_t data_at = 0;  // (version 2 holds its times ahead of them)
  std::string_view data() const { return std::string_view(opened).substr(data_at); }
};
// Nothing (with `problem`) if the frame does not open to exactly its declared sizes, or its
// times are damaged or do not cover its bytes.
std::optional<Contents> open_data(const Frame& frame, std::string& problem);

// The times as version 2 holds them: per run, the difference from the run before (the first
// from 0) zigzag-coded, then the count, each a little-endian base-128 varint.
std::string encode_runs(const std::vector<Run>& runs);
// Exactly `count` runs in exactly these bytes, each varint in its shortest form; nothing if not.
std::optional<std::vector<Run>> decode_runs(std::string_view bytes, std::uint32_t count);

// The collector's retained acknowledgement of one stream: what it holds durable, for whom, and
// how many messages it refused for a hole (a change tells the shipper to send again from here).
struct Ack {
  std::string machine_id;
  Position held;
  std::uint64_t holes = 0;
  bool operator==(const Ack&) const = default;
};
std::string encode(const Ack& ack);
std::optional<Ack> decode_ack(std::string_view payload, std::string& problem);

// CRC-32C (Castagnoli), as iSCSI and ext4 use.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace fleet
