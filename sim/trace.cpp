/*
 * Stamps frames and events with the time, then keeps them in memory, writes them to a file as text
 * lines, or both. record does all the writing under one mutex, which entries also takes to read.
 * format_trace_line and parse_trace_line are the two directions of one line format and share the
 * tables of direction names and hex digits, so a change to either table alters both.
 */
#include "trace.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "pacing.hpp"

namespace tapsim {
namespace {

// Indexed by the value of Direction, and searched to get that value back, so the order must match
// the enum's.
constexpr std::array<std::string_view, 3> direction_names{"req", "rep", "evt"};
constexpr std::string_view digits = "0123456789ABCDEF";

// The next word of text from `at`, and where it ends.
std::string_view next_word(std::string_view text, std::size_t& at) {
  // Both searches are clamped to the size: past the last word this returns an empty word and
  // leaves `at` at the end, where substr would otherwise throw.
  const std::size_t begin = std::min(text.find_first_not_of(' ', at), text.size());
  const std::size_t end = std::min(text.find(' ', begin), text.size());
  at = end;
  return text.substr(begin, end - begin);
}

std::optional<std::uint8_t> hex_byte(std::string_view word) {
  if (word.size() != 2) return std::nullopt;
  // The table has upper-case digits only, so "0a" is no byte while "0A" is 10.
  const auto high = digits.find(word[0]);
  const auto low = digits.find(word[1]);
  if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(high << 4U | low);
}

// "<digits>.<six digits>"
std::optional<double> seconds_of(std::string_view word) {
  const auto dot = word.find('.');
  if (dot == std::string_view::npos || dot == 0 || word.size() - dot - 1 != 6) return std::nullopt;
  // Keeps out signs, exponents and "inf". A second dot passes here, but from_chars stops at it, so
  // "1.2.3456" fails the end check.
  if (word.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4U];
    text += digits[byte & 0xFU];
  }
  return text;
}

std::string format_trace_line(const TraceEntry& entry) {
  std::string line(32, '\0');
  const int n = std::snprintf(line.data(), line.size(), "%.6f %s", entry.seconds,
                              direction_names.at(static_cast<std::size_t>(entry.direction)).data());
  // Cuts off the NUL and the unused tail: 12.5 s and a reply leave the 13 characters "12.500000
  // rep".
  line.resize(static_cast<std::size_t>(std::max(n, 0)));
  if (!entry.bytes.empty()) line += ' ' + hex_bytes(entry.bytes);
  if (!entry.note.empty()) line += ' ' + entry.note;
  return line;
}

std::optional<TraceEntry> parse_trace_line(std::string_view line) {
  std::size_t at = 0;
  const auto seconds = seconds_of(next_word(line, at));
  const auto* const direction =
      std::find(direction_names.begin(), direction_names.end(), next_word(line, at));
  if (!seconds || direction == direction_names.end()) return std::nullopt;
  TraceEntry entry{*seconds, static_cast<Direction>(direction - direction_names.begin()), {}, ""};
  if (entry.direction != Direction::event) {
    // `after` reads ahead and `at` follows only past a real byte, so the note starts at the first
    // other word: "01 03 bad CRC" gives two bytes and "bad CRC".
    for (std::size_t after = at;;) {
      const auto byte = hex_byte(next_word(line, after));
      if (!byte) break;
      entry.bytes.push_back(*byte);
      at = after;
    }
  }
  const std::size_t note = line.find_first_not_of(' ', at);
  if (note != std::string_view::npos) entry.note = line.substr(note);
  if (entry.direction != Direction::event) {
    for (std::size_t after = at; after < line.size();) {
      // A frame's note may not contain a word that reads as a byte, such as "0A"; an event's text
      // may.
      if (hex_byte(next_word(line, after))) return std::nullopt;  // bytes after the note
    }
  }
  return entry;
}

Trace::Trace(const std::string& path, bool keep_in_memory) : keep_(keep_in_memory) {
  if (path.empty()) return;
  // "w" empties an existing file; "e" keeps the descriptor from programs started by exec.
  file_ = std::fopen(path.c_str(), "we");
  if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), path);
  // Line buffering hands each entry to the system at its newline.
  std::setvbuf(file_, nullptr, _IOLBF, 0);
}

Trace::~Trace() {
  if (file_ != nullptr) std::fclose(file_);
}

void Trace::record(Direction direction, std::span<const std::uint8_t> bytes, std::string note) {
  // The time is read before the lock, so threads that wait for it may store entries in another
  // order than their times.
  TraceEntry entry{to_seconds(monotonic_now()), direction, Bytes(bytes.begin(), bytes.end()),
                   std::move(note)};
  const std::lock_guard lock(mutex_);
  if (file_ != nullptr) {
    const std::string line = format_trace_line(entry) + "\n";
    std::fputs(line.c_str(), file_);
  }
  // Last, because the move empties the entry that the file line is made from.
  if (keep_) entries_.push_back(std::move(entry));
}

std::vector<TraceEntry> Trace::entries() const {
  const std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller can read it while recording goes
  // on.
  return entries_;
}

}  // namespace tapsim
