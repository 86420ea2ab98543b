// What goes through the broker: a stream's bytes with their arrival times, or a gap, from the
// shipper; the position the collector holds durable, back to it. Binary, little-endian, each with
// a version byte first and a CRC-32C last, every length bounded before anything is allocated.
//
// A stream's position is a part's stem and an offset in the part's data: it names the same bytes
// across writer restarts and retention, on the gateway and in the collector's copy alike. Each
// message says the position it continues from (`after`), so that the collector takes it only
// where it holds exactly that much: never twice, never past a hole.
//
// Encoding and decoding are exact inverses on the wire form (Frame); the bytes inside a
// compressed frame are opened apart, against their declared and capped size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

constexpr std::uint8_t wire_version = 1;
constexpr std::size_t max_data = std::size_t{1} << 20;  // bytes of a stream in one message
constexpr std::size_t max_runs = 65536;                 // arrival times in one message
constexpr std::size_t max_machine_id = 64;
constexpr std::size_t max_stem = 32;
// A message's largest possible size on the wire, for a broker's message_size_limit.
constexpr std::size_t max_message = max_data + max_runs * 12 + 1024;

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
  Kind kind = Kind::data;
  bool compressed = false;  // `stored` is one zstd frame of data_size bytes
  std::string machine_id;
  std::string host;
  std::string instance;
  Position after;  // what the stream holds before this message
  Position at;     // where its bytes (or the gap) begin: after's, or a later part's offset 0
  std::uint64_t gap_bytes = 0;  // a gap: the bytes of `at`'s part lost from at.offset on
  std::vector<Run> runs;        // data: their counts add up to data_size
  std::uint32_t data_size = 0;
  std::string stored;  // data_size bytes, or compressed
};

std::string encode(const Frame& frame);
// The frame, or why the payload is not one ("damaged: ...").
std::optional<Frame> decode(std::string_view payload, std::string& problem);

// A data frame of these bytes, compressed with zstd when that makes it smaller.
void store_data(Frame& frame, std::string_view data, int level = 3);
// The stream bytes a data frame holds, or nothing (with `problem`) if they do not decompress to
// exactly its declared size.
std::optional<std::string> open_data(const Frame& frame, std::string& problem);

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
