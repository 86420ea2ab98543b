#include "frames.hpp"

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
      return pending.size() < 7 ? length_unknown_yet : 9U + pending[6];
    case 0x17:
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

}  // namespace tapsim
