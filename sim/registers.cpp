/*
 * Turns request frames into replies and keeps the books on every byte that arrives for the two
 * ports. A frame is first classified by decode_request, which touches no state; the resulting
 * Request then goes to count_request for the tally and to answer for the reply. Bytes enter a
 * port's queue through feed and leave it at the front when a data read is answered, and each move
 * is booked so that arrivals equal delivered, faulted, overflowed and waiting bytes together.
 */
#include "registers.hpp"

#include <algorithm>
#include <stdexcept>

namespace tapsim {
namespace {

Bytes count_reply(std::uint16_t value) {
  Bytes frame{unit_id, read_holding_registers, 2, static_cast<std::uint8_t>(value >> 8U),
              static_cast<std::uint8_t>(value & 0xFFU)};
  append_crc(frame);
  return frame;
}

// quantity registers from data, padded with zeros.
Bytes data_reply(std::span<const std::uint8_t> data, unsigned quantity) {
  // At most 128 for the 64 registers decode_request lets through, so it fits the one-byte length
  // field.
  const std::size_t size = std::size_t{2} * quantity;
  Bytes frame{unit_id, read_holding_registers, static_cast<std::uint8_t>(size)};
  frame.reserve(size + 5);
  const std::size_t real = std::min(size, data.size());
  frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(real));
  // Three registers with 4 real bytes: the frame has 3 + 4 bytes and grows to 9, the last two
  // zero, before the CRC.
  frame.resize(3 + size, 0);
  append_crc(frame);
  return frame;
}

// Checks before the cast, as a negative port would become a huge index.
std::size_t at(int port) {
  check_port(port);
  return static_cast<std::size_t>(port);
}

}  // namespace

void check_port(int port) {
  if (port != 0 && port != 1) throw std::invalid_argument("port must be 0 or 1");
}

Request decode_request(std::span<const std::uint8_t> frame) {
  Request request;
  // Unit, function and a two-byte CRC are the least a frame can hold; past this check frame[0] and
  // frame[1] exist.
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
  if (request.function != read_holding_registers) return exception(illegal_function);
  // Unit, function, address, quantity and CRC make 1 + 1 + 2 + 2 + 2 bytes, so the indexing below
  // stays in range.
  if (frame.size() != 8) return exception(illegal_data_value);  // not with the framing used
  const auto address = static_cast<std::uint16_t>((frame[2] << 8U) | frame[3]);
  request.quantity = static_cast<std::uint16_t>((frame[4] << 8U) | frame[5]);
  // Tested before the address, so a quantity of 0 gets illegal_data_value even at an unknown
  // register.
  if (request.quantity == 0 || request.quantity > max_read_registers) {
    return exception(illegal_data_value);
  }
  for (int port = 0; port < 2; ++port) {
    if (address == count_register[port]) {
      if (request.quantity != 1) return exception(illegal_data_address);
      request.kind = RequestKind::count_read;
      request.port = port;
      return request;
    }
    if (address == first_data_register[port]) {
      if (request.quantity > max_data_registers) return exception(illegal_data_value);
      request.kind = RequestKind::data_read;
      request.port = port;
      return request;
    }
  }
  return exception(illegal_data_address);
}

std::size_t reply_length(const Request& request) {
  switch (request.kind) {
    case RequestKind::count_read:
      return 7;
    case RequestKind::data_read:
      // Three bytes of header, two of CRC and two per register: 64 registers make 133. This must
      // agree with what data_reply builds.
      return 5U + 2U * request.quantity;
    case RequestKind::exception:
      return exception_reply_length;
    case RequestKind::ignored:
      break;
  }
  return 0;
}

void Registers::feed(int port, std::span<const std::uint8_t> bytes) {
  auto& buffer = buffers_.at(at(port));
  auto& counts = accounts_.at(at(port));
  counts.arrived_bytes += bytes.size();
  // Guards the unsigned subtraction. With a limit of 10 and 8 waiting, 5 arrivals leave room for
  // 2; the 3 latest are dropped and what was queued stays.
  const std::size_t room = buffer.size() < buffer_limit_ ? buffer_limit_ - buffer.size() : 0;
  const std::size_t take = std::min(room, bytes.size());
  buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  counts.overflow_bytes += bytes.size() - take;
}

void Registers::set_count_override(int port, std::optional<std::uint16_t> value) {
  overrides_.at(at(port)) = value;
}

void Registers::count_request(const Request& request) {
  if (request.kind == RequestKind::count_read) ++accounts_.at(at(request.port)).count_requests;
  if (request.kind == RequestKind::data_read) ++accounts_.at(at(request.port)).data_requests;
}

// An ignored request must not be passed in, since whatever is not a count or data read is answered
// as an exception.
Bytes Registers::answer(const Request& request, DataFate fate) {
  if (request.kind == RequestKind::count_read) {
    const std::size_t waiting = buffers_.at(at(request.port)).size();
    // An override replaces just the reported number; data reads still go by the real queue.
    return count_reply(
        overrides_.at(at(request.port))
            .value_or(static_cast<std::uint16_t>(std::min<std::size_t>(waiting, 0xFFFF))));
  }
  if (request.kind != RequestKind::data_read) {
    return exception_reply(unit_id, request.function, request.exception_code);
  }
  auto& buffer = buffers_.at(at(request.port));
  auto& counts = accounts_.at(at(request.port));
  // With 5 bytes waiting, a read of 2 registers takes 4 and leaves 1; a read of 4 takes all 5 and
  // pads 3.
  const std::size_t real = std::min<std::size_t>(std::size_t{2} * request.quantity, buffer.size());
  const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(real);
  // A deque is not contiguous, so the bytes are copied out for the span, and before the erase
  // below.
  Bytes reply = data_reply(Bytes(buffer.begin(), end), request.quantity);
  switch (fate) {
    case DataFate::delivered:
      // Comes before the erase, which invalidates `end`.
      if (keep_delivered_) counts.delivered.insert(counts.delivered.end(), buffer.begin(), end);
      counts.delivered_bytes += real;
      buffer.erase(buffer.begin(), end);
      break;
    case DataFate::faulted:
      counts.faulted_bytes += real;
      buffer.erase(buffer.begin(), end);
      break;
    case DataFate::kept:
      break;
  }
  return reply;
}

void Registers::lost_in_flight(int port, std::uint64_t bytes) {
  auto& counts = accounts_.at(at(port));
  // Keeps the subtraction, and the resize of the kept bytes, from going below zero.
  bytes = std::min(bytes, counts.delivered_bytes);
  counts.delivered_bytes -= bytes;
  counts.faulted_bytes += bytes;
  // The newest bytes sit at the end, so cutting the tail removes the lost ones. They do not return
  // to the queue.
  if (keep_delivered_) counts.delivered.resize(counts.delivered.size() - bytes);
}

std::uint64_t Registers::delivered_bytes(int port) const {
  return accounts_.at(at(port)).delivered_bytes;
}

PortAccount Registers::account(int port) const {
  PortAccount copy = accounts_.at(at(port));
  // The stored account's own waiting is not kept up to date; the queue's size is the real figure.
  copy.waiting = buffers_.at(at(port)).size();
  return copy;
}

}  // namespace tapsim
