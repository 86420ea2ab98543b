/*
 * Stateless helpers that measure, check, build and convert Modbus frames. A receiver appends bytes
 * to a buffer, asks one of the expected-length functions how much to wait for, and only then hands
 * the whole frame on. On the TCP side a request goes through rtu_from_mbap, which adds a CRC, and
 * its reply comes back through mbap_from_rtu, which strips it. Multi-byte fields are big-endian,
 * while the CRC goes low byte first.
 */
#include "frames.hpp"

namespace tapsim {

// Bitwise reflected CRC: each byte is folded into the low end and shifted out to the right, with
// 0xA001 applied whenever a 1 falls out. Empty input returns the start value 0xFFFF.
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

void append_crc(Bytes& frame) {
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFFU));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8U));
}

bool crc_ok(std::span<const std::uint8_t> frame) {
  if (frame.size() < 3) return false;
  const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFFU) && frame[frame.size() - 1] == (crc >> 8U);
}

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
      // The count is the seventh byte, and 9 is those seven plus the CRC. Writing two registers
      // has a count of 4, so the request is 13 bytes long.
      return pending.size() < 7 ? length_unknown_yet : 9U + pending[6];
    case 0x17:
      // Function 0x17 has a read range and a write range before its count, so 11 bytes precede the
      // data and the CRC makes 13.
      return pending.size() < 11 ? length_unknown_yet : 13U + pending[10];
    default:
      return ends_at_gap;
  }
}

Bytes read_request(std::uint8_t unit, std::uint16_t address, std::uint16_t quantity) {
  Bytes frame{unit,
              read_holding_registers,
              static_cast<std::uint8_t>(address >> 8U),
              static_cast<std::uint8_t>(address & 0xFFU),
              static_cast<std::uint8_t>(quantity >> 8U),
              static_cast<std::uint8_t>(quantity & 0xFFU)};
  append_crc(frame);
  return frame;
}

Bytes exception_reply(std::uint8_t unit, std::uint8_t function, std::uint8_t code) {
  Bytes frame{unit, static_cast<std::uint8_t>(function | 0x80U), code};
  append_crc(frame);
  return frame;
}

namespace {

std::uint16_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8U | bytes[at + 1]);
}

void put_big_endian(Bytes& frame, std::uint16_t value) {
  frame.push_back(static_cast<std::uint8_t>(value >> 8U));
  frame.push_back(static_cast<std::uint8_t>(value & 0xFFU));
}

}  // namespace

MbapHeader mbap_header(std::span<const std::uint8_t> pending) {
  // Indexes up to byte 6 without a check, so the caller must have seen at least 7 bytes.
  return {big_endian(pending, 0), big_endian(pending, 2), big_endian(pending, 4), pending[6]};
}

std::size_t expected_mbap_length(std::span<const std::uint8_t> pending) {
  if (pending.size() < 6) return length_unknown_yet;
  return 6U + big_endian(pending, 4);
}

bool mbap_length_ok(const MbapHeader& header) {
  return header.length >= mbap_min_length_field && header.length <= mbap_max_length_field;
}

Bytes rtu_from_mbap(std::span<const std::uint8_t> frame) {
  Bytes rtu(frame.begin() + 6, frame.end());  // the unit and the PDU
  append_crc(rtu);
  return rtu;
}

Bytes mbap_from_rtu(std::uint16_t transaction, std::span<const std::uint8_t> rtu) {
  // The reply must hold at least its two CRC bytes: first() has undefined behaviour if the
  // subtraction wraps.
  const std::span<const std::uint8_t> unit_and_pdu = rtu.first(rtu.size() - 2);
  Bytes frame;
  frame.reserve(6 + unit_and_pdu.size());
  put_big_endian(frame, transaction);
  put_big_endian(frame, 0);
  put_big_endian(frame, static_cast<std::uint16_t>(unit_and_pdu.size()));
  frame.insert(frame.end(), unit_and_pdu.begin(), unit_and_pdu.end());
  return frame;
}

}  // namespace tapsim
