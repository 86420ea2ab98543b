// Modbus RTU framing as any device on the line sees it: the CRC, how long a request is, read
// requests and exception replies. Nothing here knows the controller's register map.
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

}  // namespace tapsim
