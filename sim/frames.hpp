// Modbus RTU frames as the simulated controller reads and writes them (internal to tapsim).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "controller.hpp"

namespace tapsim::detail {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t length_unknown_yet = 0;
inline constexpr std::size_t ends_at_gap = std::numeric_limits<std::size_t>::max();

// How long the request that starts the buffer is: 8 for functions 0x01 to 0x06 (0x03 is the one
// served), from the byte count for 0x0F, 0x10 and 0x17, length_unknown_yet when more bytes are
// needed to tell, ends_at_gap for any other function (the frame ends at a silence).
std::size_t expected_request_length(std::span<const std::uint8_t> pending);

enum class RequestKind { ignored, count_read, data_read, exception };

struct Request {
  RequestKind kind = RequestKind::ignored;
  std::string why_ignored;  // for RequestKind::ignored
  std::uint8_t function = 0;
  int port = -1;  // for count and data reads
  std::uint16_t quantity = 0;
  std::uint8_t exception_code = 0;  // for RequestKind::exception
};

Request decode_request(std::span<const std::uint8_t> frame);

void append_crc(Bytes& frame);
bool crc_ok(std::span<const std::uint8_t> frame);  // the last two bytes are the CRC of the rest

Bytes count_reply(std::uint16_t value);
// quantity registers from data, padded with zeros.
Bytes data_reply(std::span<const std::uint8_t> data, unsigned quantity);
Bytes exception_reply(std::uint8_t function, std::uint8_t code);

// Length of the good reply to a request that gets one.
std::size_t reply_length(const Request& request);

}  // namespace tapsim::detail
