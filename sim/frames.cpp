#include "frames.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tapsim {

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1U) ^ 0xA001U)
                            : static_cast<std::uint16_t>(crc >> 1U);
    }
  }
  return crc;
}

namespace {

int bits_per_character(const LineSettings& line) {
  return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
}

}  // namespace

double wire_seconds(std::size_t characters, const LineSettings& line) {
  return static_cast<double>(characters) * bits_per_character(line) / line.baud;
}

double silence_seconds(const LineSettings& line) {
  if (line.baud > 19200) return 0.00175;
  return 3.5 * bits_per_character(line) / line.baud;
}

double reply_delay_seconds(std::size_t request_chars, std::size_t reply_chars,
                           const LineSettings& line, double turnaround_ms) {
  return wire_seconds(request_chars, line) + silence_seconds(line) + turnaround_ms / 1000.0 +
         wire_seconds(reply_chars, line);
}

std::vector<std::uint8_t> read_request(std::uint8_t unit, std::uint16_t address,
                                       std::uint16_t quantity) {
  detail::Bytes frame{unit,
                      0x03,
                      static_cast<std::uint8_t>(address >> 8U),
                      static_cast<std::uint8_t>(address & 0xFFU),
                      static_cast<std::uint8_t>(quantity >> 8U),
                      static_cast<std::uint8_t>(quantity & 0xFFU)};
  detail::append_crc(frame);
  return frame;
}

std::string format_trace_line(const TraceEntry& entry) {
  static constexpr std::array<const char*, 3> direction_names{"req", "rep", "evt"};
  std::string line(32, '\0');
  const int n = std::snprintf(line.data(), line.size(), "%.6f %s", entry.seconds,
                              direction_names.at(static_cast<std::size_t>(entry.direction)));
  line.resize(static_cast<std::size_t>(std::max(n, 0)));
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const std::uint8_t byte : entry.bytes) {
    line += ' ';
    line += hex[byte >> 4U];
    line += hex[byte & 0xFU];
  }
  if (!entry.fault.empty()) {
    line += ' ';
    line += entry.fault;
  }
  return line;
}

namespace detail {

std::size_t expected_request_length(std::span<const std::uint8_t> pending) {
  if (pending.size() < 2) return length_unknown_yet;
  switch (pending[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
      return 8;
    case 0x0F:
    case 0x10:
      return pending.size() < 7 ? length_unknown_yet : 9U + pending[6];
    case 0x17:
      return pending.size() < 11 ? length_unknown_yet : 13U + pending[10];
    default:
      return ends_at_gap;
  }
}

void append_crc(Bytes& frame) {
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFFU));  // low-order byte first
  frame.push_back(static_cast<std::uint8_t>(crc >> 8U));
}

bool crc_ok(std::span<const std::uint8_t> frame) {
  if (frame.size() < 3) return false;
  const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFFU) && frame[frame.size() - 1] == (crc >> 8U);
}

Request decode_request(std::span<const std::uint8_t> frame) {
  Request request;
  if (frame.size() < 4) {
    request.why_ignored = "ignored: short frame";
    return request;
  }
  if (!crc_ok(frame)) {
    request.why_ignored = "ignored: bad CRC";
    return request;
  }
  if (frame[0] != unit_id) {
    request.why_ignored = "ignored: unit " + std::to_string(frame[0]);
    return request;
  }
  request.function = frame[1];
  const auto exception = [&request](std::uint8_t code) {
    request.kind = RequestKind::exception;
    request.exception_code = code;
    return request;
  };
  if (request.function != 0x03) return exception(0x01);
  if (frame.size() != 8) return exception(0x03);  // cannot happen with the framing used
  const auto address = static_cast<std::uint16_t>((frame[2] << 8U) | frame[3]);
  request.quantity = static_cast<std::uint16_t>((frame[4] << 8U) | frame[5]);
  if (request.quantity == 0 || request.quantity > max_read_registers) return exception(0x03);
  for (int port = 0; port < 2; ++port) {
    if (address == count_register[port]) {
      if (request.quantity != 1) return exception(0x02);
      request.kind = RequestKind::count_read;
      request.port = port;
      return request;
    }
    if (address == first_data_register[port]) {
      if (request.quantity > max_data_registers) return exception(0x03);
      request.kind = RequestKind::data_read;
      request.port = port;
      return request;
    }
  }
  return exception(0x02);
}

Bytes count_reply(std::uint16_t value) {
  Bytes frame{unit_id, 0x03, 2, static_cast<std::uint8_t>(value >> 8U),
              static_cast<std::uint8_t>(value & 0xFFU)};
  append_crc(frame);
  return frame;
}

Bytes data_reply(std::span<const std::uint8_t> data, unsigned quantity) {
  const std::size_t size = std::size_t{2} * quantity;
  Bytes frame{unit_id, 0x03, static_cast<std::uint8_t>(size)};
  frame.reserve(size + 5);
  const std::size_t real = std::min(size, data.size());
  frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(real));
  frame.resize(3 + size, 0);
  append_crc(frame);
  return frame;
}

Bytes exception_reply(std::uint8_t function, std::uint8_t code) {
  Bytes frame{unit_id, static_cast<std::uint8_t>(function | 0x80U), code};
  append_crc(frame);
  return frame;
}

std::size_t reply_length(const Request& request) {
  switch (request.kind) {
    case RequestKind::count_read:
      return 7;
    case RequestKind::data_read:
      return 5U + 2U * request.quantity;
    case RequestKind::exception:
      return 5;
    case RequestKind::ignored:
      break;
  }
  return 0;
}

}  // namespace detail
}  // namespace tapsim
