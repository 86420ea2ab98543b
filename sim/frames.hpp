// Modbus RTU framing as any device on the line sees it: the CRC, how long a request is, read
// requests and exception replies; and Modbus TCP's (MBAP) framing as a gateway turns it into RTU
// and back. Nothing here knows the controller's register map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tapsim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t read_holding_registers = 0x03;
inline constexpr unsigned max_read_registers = 125;  // Modbus limit for function 0x03

// Exception codes.
inline constexpr std::uint8_t illegal_function = 0x01;
inline constexpr std::uint8_t illegal_data_address = 0x02;
inline constexpr std::uint8_t illegal_data_value = 0x03;
inline constexpr std::uint8_t server_failure = 0x04;
inline constexpr std::uint8_t gateway_path_unavailable = 0x0A;
inline constexpr std::uint8_t gateway_target_failed = 0x0B;

std::uint16_t crc16(std::span<const std::uint8_t> bytes);
void append_crc(Bytes& frame);                     // low-order byte first
bool crc_ok(std::span<const std::uint8_t> frame);  // the last two bytes are the CRC of the rest

inline constexpr std::size_t length_unknown_yet = 0;
inline constexpr std::size_t ends_at_gap = std::numeric_limits<std::size_t>::max();

// How long the request that starts the buffer is: 8 for functions 0x01 to 0x06, from the byte
// count for 0x0F, 0x10 and 0x17, length_unknown_yet when more bytes are needed to tell,
// ends_at_gap for any other function (the frame ends at a silence).
std::size_t expected_request_length(std::span<const std::uint8_t> pending);

// A Read Holding Registers request with its CRC.
Bytes read_request(std::uint8_t unit, std::uint16_t address, std::uint16_t quantity);

Bytes exception_reply(std::uint8_t unit, std::uint8_t function, std::uint8_t code);
inline constexpr std::size_t exception_reply_length = 5;

// ---- Modbus TCP: the MBAP header (transaction id, protocol id 0, length, unit), then the PDU ----

inline constexpr std::size_t mbap_header_length = 7;  // the unit included
// The length field counts the unit and the PDU: 1 + 1 to 1 + 253.
inline constexpr std::size_t mbap_min_length_field = 2;
inline constexpr std::size_t mbap_max_length_field = 254;

struct MbapHeader {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;  // bytes that follow the length field: the unit and the PDU
  std::uint8_t unit = 0;
};

// The header at the front of pending, once its 7 bytes are there.
MbapHeader mbap_header(std::span<const std::uint8_t> pending);
// How long the frame at the front of pending is: length_unknown_yet before its length field
// has come, 6 + the length field after.
std::size_t expected_mbap_length(std::span<const std::uint8_t> pending);
// Whether the length field can be that of a frame (2 to 254).
bool mbap_length_ok(const MbapHeader& header);

// The RTU frame a gateway puts on the bus for a whole MBAP frame: the unit, the PDU, the CRC.
Bytes rtu_from_mbap(std::span<const std::uint8_t> frame);
// The MBAP frame a gateway sends back for an RTU reply (checked, CRC dropped) to the request
// with this transaction id: the unit is the reply's.
Bytes mbap_from_rtu(std::uint16_t transaction, std::span<const std::uint8_t> rtu);

}  // namespace tapsim
