/*
 * Turns frames and acknowledgements into broker payloads and back, reporting damage as text in
 * `problem`. For sending, store_data packs the times and the bytes into `stored`, compressed if
 * that is smaller, and encode lays out the fields and seals them with a CRC. For receiving, decode
 * checks the envelope and the fields but does not open `stored`; open_data does that, so some
 * damage shows only there. Version 1 keeps its times among the fields, while later frames keep
 * them at the front of `stored`. The zstd contexts and the compression buffer are kept per thread.
 */
#include "message.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <vector>

#include "topics.hpp"

namespace fleet {
namespace {

constexpr std::uint8_t compressed_flag = 1;
constexpr std::uint8_t ack_kind = 3;

void put_u8(std::string& out, std::uint8_t value) {
  out.push_back(static_cast<char>(value));
}

// Lowest byte first whatever the host's order: 0x0102 in two bytes is written 02 01. Bits above
// `bytes` bytes are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The length takes one byte, so the text must not exceed 255 bytes: 300 would be written as 44 and
// the reader would lose its place.
void put_text(std::string& out, std::string_view text) {
  put_u8(out, static_cast<std::uint8_t>(text.size()));
  out.append(text);
}

void put_position(std::string& out, const Position& position) {
  put_text(out, position.stem);
  put_le(out, position.offset, 8);
}

// Must come last: the CRC covers everything written before it, and check_envelope looks for it in
// the final four bytes.
void seal(std::string& out) {
  put_le(out, crc32c(out), 4);
}

// Reads the payload front to back; the first shortfall or bad field sets `problem` and every
// later read fails too.
class Reader {
 public:
  // `problem` is the caller's string and doubles as the error state, so it must be empty here or
  // every read fails at once.
  Reader(std::string_view bytes, std::string& problem) : rest_(bytes), problem_(problem) {}
  bool ok() const { return problem_.empty(); }
  // Keeps the first reason, so failures that merely follow from it, such as a zero read after a
  // truncation, do not hide it.
  bool fail(const std::string& why) {
    if (problem_.empty()) problem_ = why;
    return false;
  }
  // Returns 0 once reading has failed, so a caller may go on and test ok() later, provided that no
  // loop or result depends on the value alone.
  std::uint64_t le(int bytes) {
    if (!take(static_cast<std::size_t>(bytes))) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(taken_[static_cast<std::size_t>(i)])}
               << (8 * i);
    }
    return value;
  }
  std::string text(std::size_t most, const char* what, bool (*check)(std::string_view)) {
    const std::size_t size = le(1);
    // Too great a length makes the take below fail as well, so nothing is copied.
    if (size > most) fail(std::string(what) + " too long");
    if (!take(size)) return {};
    if (check != nullptr && !check(taken_)) fail(std::string("bad ") + what);
    return std::string(taken_);
  }
  // An empty stem means a position before any part and is valid only with offset 0, so the stem's
  // own check is skipped for it.
  Position position() {
    Position position;
    position.stem = text(max_stem, "stem", nullptr);
    if (!position.stem.empty() && !valid_stem(position.stem)) fail("bad stem");
    position.offset = le(8);
    if (position.stem.empty() && position.offset != 0) fail("offset before any part");
    return position;
  }
  // A view into the payload, not a copy; decode copies it into the frame.
  std::string_view bytes(std::size_t size) { return take(size) ? taken_ : std::string_view(); }
  bool at_end() const { return rest_.empty(); }

 private:
  bool take(std::size_t size) {
    if (!ok()) return false;
    if (rest_.size() < size) return fail("truncated");
    taken_ = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  std::string_view rest_;
  std::string_view taken_;
  std::string& problem_;
};

// Lowercase hex only; the greatest length is the caller's to enforce.
bool machine_id_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// The checksum and version, checked before any field is believed.
bool check_envelope(std::string_view payload, std::uint8_t lowest, std::uint8_t highest,
                    std::string& problem) {
  // The least payload is a version byte and the four of the CRC; this also keeps the subtraction
  // below from wrapping.
  if (payload.size() < 5) {
    problem = "damaged: truncated";
    return false;
  }
  const std::string_view body = payload.substr(0, payload.size() - 4);
  std::uint32_t stated = 0;
  for (int i = 0; i < 4; ++i) {
    stated |= std::uint32_t{static_cast<unsigned char>(payload[body.size() + i])} << (8 * i);
  }
  // Tested before the version, so a flipped version byte is reported as damage and not as an
  // unknown version. This holds only while every version keeps its number in the first byte and
  // the CRC at the end.
  if (crc32c(body) != stated) {
    problem = "damaged: checksum";
    return false;
  }
  const auto version = static_cast<std::uint8_t>(payload[0]);
  if (version < lowest || version > highest) {
    problem = "version " + std::to_string(version) + " unknown";
    return false;
  }
  return true;
}

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes AC 02, and 0
// is one zero byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A varint in its shortest form from the front of `bytes`, which it leaves after it.
std::optional<std::uint64_t> take_varint(std::string_view& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Nine bytes carry 63 bits, so the tenth may add only one. The test also refuses a tenth byte
    // that says another follows.
    if (i == 9 && byte > 1) return std::nullopt;  // past 64 bits
    value |= std::uint64_t{byte & 0x7fU} << (7 * i);
    if ((byte & 0x80) == 0) {
      // 80 00 would be a second way to write 0; each value has one form only.
      if (byte == 0 && i > 0) return std::nullopt;  // a longer form than needed
      bytes.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

// One context for every message: ZSTD_decompress makes and frees one (some 100 KiB) a call,
// which at a thousand messages a second costs more than their bytes.
ZSTD_DCtx* decompression_context() {
  // One per thread, as a context must not be used by two at once. If its creation fails it stays
  // null for that thread, and the caller reports it.
  static thread_local const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(
      ZSTD_createDCtx(), ZSTD_freeDCtx);
  return context.get();
}

// `stored` opened to exactly `size` bytes: as it is, or a zstd frame whose own header declares
// that size (nothing is decompressed past it, whatever the frame claims).
std::optional<std::string> open_stored(const Frame& frame, std::size_t size, std::string& problem) {
  // The size is not compared here: decode has already required uncompressed `stored` to have
  // exactly the declared length.
  if (!frame.compressed) return frame.stored;
  // For an unknown size or a bad frame zstd returns values near 2^64, which cannot equal `size`,
  // so the one comparison refuses those too, before any buffer is allocated.
  const unsigned long long declared =
      ZSTD_getFrameContentSize(frame.stored.data(), frame.stored.size());
  if (declared != size) {
    problem = "damaged: compressed size";
    return std::nullopt;
  }
  ZSTD_DCtx* context = decompression_context();
  if (context == nullptr) {
    problem = "cannot decompress: out of memory";
    return std::nullopt;
  }
  std::string contents(size, '\0');
  const std::size_t n = ZSTD_decompressDCtx(context, contents.data(), contents.size(),
                                            frame.stored.data(), frame.stored.size());
  if (ZSTD_isError(n) || n != size) {
    problem = "damaged: does not decompress";
    return std::nullopt;
  }
  return contents;
}

}  // namespace

// Orders by stem and only then by offset: ("a", 900) comes before ("b", 0). Equal positions are
// not before each other.
bool before(const Position& a, const Position& b) {
  return a.stem != b.stem ? a.stem < b.stem : a.offset < b.offset;
}

std::string encode(const Frame& frame) {
  std::string out;
  // An estimate to avoid regrowth, 12 being the bytes of one version 1 time.
  out.reserve(frame.stored.size() + frame.runs.size() * 12 + 200);
  put_u8(out, frame.version);
  put_u8(out, static_cast<std::uint8_t>(frame.kind));
  put_u8(out, frame.compressed ? compressed_flag : 0);
  put_text(out, frame.machine_id);
  put_text(out, frame.host);
  put_text(out, frame.instance);
  put_position(out, frame.after);
  put_position(out, frame.at);
  // The three layouts below must match the branches of decode field for field. A gap carries only
  // its byte count.
  if (frame.kind == Kind::gap) {
    put_le(out, frame.gap_bytes, 8);
  } else if (frame.version == 1) {
    put_le(out, frame.runs.size(), 4);
    for (const Run& run : frame.runs) {
      put_le(out, static_cast<std::uint64_t>(run.ms), 8);
      put_le(out, run.count, 4);
    }
    put_le(out, frame.data_size, 4);
    put_le(out, frame.stored.size(), 4);
    out.append(frame.stored);
  } else {
    // These counts describe what store_data packed into `stored`; frame.runs itself is not
    // written, so changing it after store_data has no effect here.
    put_le(out, frame.run_count, 4);
    put_le(out, frame.runs_size, 4);
    put_le(out, frame.data_size, 4);
    put_le(out, frame.stored.size(), 4);
    out.append(frame.stored);
  }
  seal(out);
  return out;
}

std::optional<Frame> decode(std::string_view payload, std::string& problem) {
  problem.clear();
  if (!check_envelope(payload, 1, wire_version, problem)) return std::nullopt;
  Reader in(payload.substr(0, payload.size() - 4), problem);
  Frame frame;
  frame.version = static_cast<std::uint8_t>(in.le(1));  // checked
  const auto kind = in.le(1);
  if (kind != static_cast<std::uint8_t>(Kind::data) &&
      kind != static_cast<std::uint8_t>(Kind::gap)) {
    in.fail("unknown kind");
  }
  frame.kind = static_cast<Kind>(kind);
  const auto flags = in.le(1);
  // An unknown flag is refused rather than ignored, since it could change how the rest is to be
  // read.
  if ((flags & ~std::uint64_t{compressed_flag}) != 0) in.fail("unknown flags");
  frame.compressed = (flags & compressed_flag) != 0;
  frame.machine_id = in.text(max_machine_id, "machine id", machine_id_ok);
  frame.host = in.text(max_name, "host", valid_name);
  frame.instance = in.text(max_name, "instance", valid_name);
  frame.after = in.position();
  frame.at = in.position();
  if (in.ok() && frame.at.stem.empty()) in.fail("no part");
  // A frame either continues exactly where the last one ended or starts a later part at 0. After
  // ("a", 900), both ("a", 900) and ("b", 0) pass; ("a", 950) and ("b", 10) do not.
  if (in.ok() && !(frame.at == frame.after) &&
      !(frame.at.offset == 0 && before(frame.after, frame.at) &&
        frame.after.stem < frame.at.stem)) {
    in.fail("does not follow its position");
  }
  if (frame.kind == Kind::gap) {
    if (frame.compressed) in.fail("a compressed gap");
    frame.gap_bytes = in.le(8);
  } else if (frame.version == 1) {
    const auto runs = in.le(4);
    if (runs > max_runs) in.fail("too many times");
    std::uint64_t counted = 0;
    // in.ok() ends the loop at the first shortfall, so a large claimed count costs no more than
    // the bytes that are really there.
    for (std::uint64_t i = 0; in.ok() && i < runs; ++i) {
      Run run;
      run.ms = static_cast<std::int64_t>(in.le(8));
      run.count = static_cast<std::uint32_t>(in.le(4));
      if (run.count == 0) in.fail("an empty time");
      counted += run.count;
      frame.runs.push_back(run);
    }
    frame.data_size = static_cast<std::uint32_t>(in.le(4));
    if (frame.data_size > max_data) in.fail("over its size");
    if (in.ok() && counted != frame.data_size) in.fail("times do not cover the bytes");
    if (in.ok() && frame.data_size == 0) in.fail("no bytes");
    const auto stored = in.le(4);
    // Uncompressed bytes must match data_size exactly; open_stored relies on it.
    if (stored > max_data + 1024 || (!frame.compressed && stored != frame.data_size)) {
      in.fail("stored size");
    }
    frame.stored = std::string(in.bytes(stored));
  } else {
    frame.run_count = static_cast<std::uint32_t>(in.le(4));
    frame.runs_size = static_cast<std::uint32_t>(in.le(4));
    frame.data_size = static_cast<std::uint32_t>(in.le(4));
    if (frame.run_count > max_runs) in.fail("too many times");
    if (frame.data_size > max_data) in.fail("over its size");
    if (in.ok() && (frame.data_size == 0 || frame.run_count == 0)) in.fail("no bytes");
    // Each time covers a byte at least, and takes two to fifteen bytes.
    if (in.ok() && frame.run_count > frame.data_size) in.fail("times do not cover the bytes");
    // The least is one byte for the step and one for the count; the most is ten for a 64-bit step
    // and five for a 32-bit count. Three times thus need at least 6 bytes. The sum of the counts
    // cannot be checked until open_data unpacks them.
    if (in.ok() && (frame.runs_size < 2 * std::uint64_t{frame.run_count} ||
                    frame.runs_size > max_run_bytes * frame.run_count)) {
      in.fail("size of the times");
    }
    // Added in 64 bits so that two large 32-bit sizes cannot wrap to a small one.
    const std::uint64_t contents = std::uint64_t{frame.runs_size} + frame.data_size;
    const auto stored = in.le(4);
    // store_data keeps the compressed form only when it is smaller, so `stored` never needs to
    // exceed the contents.
    if (stored > contents || (!frame.compressed && stored != contents)) in.fail("stored size");
    frame.stored = std::string(in.bytes(stored));
  }
  if (in.ok() && !in.at_end()) in.fail("trailing bytes");
  if (!in.ok()) {
    problem = "damaged: " + problem;
    return std::nullopt;
  }
  return frame;
}

// The caller fills frame.runs first, with counts that add up to data.size() and neither empty;
// otherwise the receiving side refuses the frame.
void store_data(Frame& frame, std::string_view data, int level) {
  frame.version = wire_version;
  frame.kind = Kind::data;
  frame.data_size = static_cast<std::uint32_t>(data.size());
  frame.run_count = static_cast<std::uint32_t>(frame.runs.size());
  const std::string runs = encode_runs(frame.runs);
  frame.runs_size = static_cast<std::uint32_t>(runs.size());
  const std::size_t size = runs.size() + data.size();
  // One context and one buffer for every message, kept: made afresh for each (as ZSTD_compress
  // does), their allocation and clearing cost a catching-up shipper more than the compression.
  static thread_local const std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context(
      ZSTD_createCCtx(), ZSTD_freeCCtx);
  bool compressed = false;
  if (context) {
    static thread_local std::vector<char> packed;
    // Clears the last message's settings and any frame left unfinished by an error.
    ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    // Must be the exact sum of both inputs, or zstd fails the frame. open_stored depends on this
    // declared size.
    ZSTD_CCtx_setPledgedSrcSize(context.get(), size);  // the frame declares it
    packed.resize(std::max(packed.size(), ZSTD_compressBound(size)));
    ZSTD_outBuffer out{packed.data(), packed.size(), 0};
    ZSTD_inBuffer times{runs.data(), runs.size(), 0};
    ZSTD_inBuffer bytes{data.data(), data.size(), 0};
    // The output has room for all of it, so each call takes all its input.
    const std::size_t first = ZSTD_compressStream2(context.get(), &out, &times, ZSTD_e_continue);
    // An error in the first call is carried on in place of the second, so the one test below
    // covers both.
    const std::size_t left =
        ZSTD_isError(first) ? first : ZSTD_compressStream2(context.get(), &out, &bytes, ZSTD_e_end);
    // Zero left means that the frame is finished and fully written out. A result no smaller than
    // the input is dropped: 1000 bytes packed into 1000 are sent plain.
    compressed = !ZSTD_isError(left) && left == 0 && out.pos < size;
    // Copied out, because `packed` is reused by the thread's next message.
    if (compressed) frame.stored.assign(packed.data(), out.pos);
  }
  frame.compressed = compressed;
  if (!compressed) {
    frame.stored.reserve(size);
    frame.stored.assign(runs);
    frame.stored.append(data);
  }
}

std::optional<Contents> open_data(const Frame& frame, std::string& problem) {
  if (frame.version == 1) {
    auto data = open_stored(frame, frame.data_size, problem);
    if (!data) return std::nullopt;
    return Contents{frame.runs, std::move(*data), 0};
  }
  // Widened before adding, so the sum is not taken in 32 bits. Times come first and runs_size
  // marks where they end.
  auto contents = open_stored(frame, std::size_t{frame.runs_size} + frame.data_size, problem);
  if (!contents) return std::nullopt;
  auto runs = decode_runs(std::string_view(*contents).substr(0, frame.runs_size), frame.run_count);
  if (!runs) {
    problem = "damaged: times";
    return std::nullopt;
  }
  // Only here are the counts of these frames known: counts of 3 and 4 with a data_size of 8 pass
  // decode and are refused now.
  const std::uint64_t counted =
      std::accumulate(runs->begin(), runs->end(), std::uint64_t{0},
                      [](std::uint64_t sum, const Run& run) { return sum + run.count; });
  if (counted != frame.data_size) {
    problem = "damaged: times do not cover the bytes";
    return std::nullopt;
  }
  // The opened string is handed on whole, times included, with the offset at which the data
  // starts; this spares a copy.
  return Contents{std::move(*runs), std::move(*contents), frame.runs_size};
}

// Each time is a step from the one before, the first from 0, followed by its count. Times 1000 and
// 990 with counts 5 and 3 give steps 1000 and -10, zigzag 2000 and 19, and so the bytes D0 0F 05
// 13 03.
std::string encode_runs(const std::vector<Run>& runs) {
  std::string out;
  out.reserve(runs.size() * 4);
  std::uint64_t previous = 0;
  for (const Run& run : runs) {
    // The difference taken modulo 2^64, so that any two times have one, zigzag-coded so that a
    // small step back is as short as a small step on.
    const auto ms = static_cast<std::uint64_t>(run.ms);
    const std::uint64_t step = ms - previous;
    put_varint(out, (step << 1) ^ (0 - (step >> 63)));
    put_varint(out, run.count);
    previous = ms;
  }
  return out;
}

std::optional<std::vector<Run>> decode_runs(std::string_view bytes, std::uint32_t count) {
  std::vector<Run> runs;
  // `count` comes from the payload; decode has held it to max_runs before it reaches this
  // reservation.
  runs.reserve(count);
  std::uint64_t previous = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto zigzag = take_varint(bytes);
    const auto run_count = take_varint(bytes);
    if (!zigzag || !run_count || *run_count == 0 || *run_count > UINT32_MAX) return std::nullopt;
    // Undoes the zigzag: for 19, half is 9 and the odd bit makes the mask all ones, giving -10
    // modulo 2^64. Adding it to 1000 wraps round to 990.
    const std::uint64_t step = (*zigzag >> 1) ^ (~(*zigzag & 1) + 1);
    previous += step;
    runs.push_back({static_cast<std::int64_t>(previous), static_cast<std::uint32_t>(*run_count)});
  }
  // The times must fill their bytes exactly; a remainder means that runs_size and the count
  // disagree.
  if (!bytes.empty()) return std::nullopt;
  return runs;
}

std::string encode(const Ack& ack) {
  std::string out;
  put_u8(out, ack_version);
  put_u8(out, ack_kind);
  put_text(out, ack.machine_id);
  put_position(out, ack.held);
  put_le(out, ack.holes, 8);
  seal(out);
  return out;
}

std::optional<Ack> decode_ack(std::string_view payload, std::string& problem) {
  problem.clear();
  if (!check_envelope(payload, ack_version, ack_version, problem)) return std::nullopt;
  Reader in(payload.substr(0, payload.size() - 4), problem);
  Ack ack;
  // Skips the version, which check_envelope has already matched.
  in.le(1);
  if (in.le(1) != ack_kind) in.fail("not an acknowledgement");
  ack.machine_id = in.text(max_machine_id, "machine id", machine_id_ok);
  // May be the empty position.
  ack.held = in.position();
  ack.holes = in.le(8);
  if (in.ok() && !in.at_end()) in.fail("trailing bytes");
  if (!in.ok()) {
    problem = "damaged: " + problem;
    return std::nullopt;
  }
  return ack;
}

// Eight bytes a step through eight tables ("slicing by 8"): a message's CRC is taken on both
// sides of the broker, and a byte at a time was a quarter of a catch-up's processor time.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
  // Built once, at the first call. Table 0 advances the CRC by one byte, and table n gives the
  // effect of that byte with n zero bytes after it.
  static const std::array<std::array<std::uint32_t, 256>, 8> tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82f63b78U : c >> 1;
      t[0][i] = c;
    }
    for (std::size_t n = 1; n < 8; ++n) {
      for (std::size_t i = 0; i < 256; ++i) t[n][i] = (t[n - 1][i] >> 8) ^ t[0][t[n - 1][i] & 0xff];
    }
    return t;
  }();
  const auto byte = [&](std::size_t i) {
    return std::uint32_t{static_cast<unsigned char>(bytes[i])};
  };
  // Inverted here and again on return, so a former result passed as `crc` continues the sum as if
  // both pieces were one.
  crc = ~crc;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    // Put together byte by byte, so neither the host's byte order nor alignment matters.
    const std::uint32_t low =
        crc ^ (byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24);
    // The first byte has seven more after it and so uses table 7; the last uses table 0.
    crc = tables[7][low & 0xff] ^ tables[6][(low >> 8) & 0xff] ^ tables[5][(low >> 16) & 0xff] ^
          tables[4][low >> 24] ^ tables[3][byte(i + 4)] ^ tables[2][byte(i + 5)] ^
          tables[1][byte(i + 6)] ^ tables[0][byte(i + 7)];
  }
  // The zero to seven bytes left over: 13 bytes take one step above and five here.
  for (; i < bytes.size(); ++i) crc = tables[0][(crc ^ byte(i)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace fleet
