// The controller as a model: unit 1 with two buffered serial ports and the registers that hand
// their bytes out. Port p's count register (0x0306 / 0x0406) holds the number of bytes waiting
// (saturating at 65535); its data registers (0x0307 / 0x0407 upward) hand them out, two a
// register, the earlier byte in the high-order half. A data read drops exactly the real bytes it
// returned and pads with zeros.
//
// Pure and single-threaded: no threads, no descriptors, no clock. The Controller serialises
// access with its mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "frames.hpp"

namespace tapsim {

inline constexpr std::uint8_t unit_id = 1;
inline constexpr std::array<std::uint16_t, 2> count_register{0x0306, 0x0406};
inline constexpr std::array<std::uint16_t, 2> first_data_register{0x0307, 0x0407};
inline constexpr unsigned max_data_registers = 64;  // the controller's promise

void check_port(int port);  // throws std::invalid_argument unless 0 or 1

// Request handling, in order: a frame with a bad CRC or for a unit other than 1 gets no reply;
// a function other than 0x03 gets exception 0x01; a quantity of 0 or over 125 gets 0x03; a read
// at the count register of exactly one register is a count read; a read from the first data
// register of up to 64 registers is a data read, of 65 to 125 gets 0x03; anything else
// (another address, a read starting inside the data run, a count read of 2 or more registers)
// gets 0x02.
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

// Length of the good reply to a request that gets one.
std::size_t reply_length(const Request& request);

// What becomes of the real bytes a data reply carries: handed to the client, dropped from the
// buffer without reaching it (a real controller drops what it sent, even into the void), or
// left waiting.
enum class DataFate { delivered, faulted, kept };

struct PortAccount {
  Bytes delivered;                    // data bytes of good data replies, in order
  std::uint64_t delivered_bytes = 0;  // size of delivered, also when it is not kept
  std::uint64_t faulted_bytes = 0;    // dropped from the buffer in a faulted (or no) reply
  std::uint64_t overflow_bytes = 0;   // dropped because the buffer was full
  std::size_t waiting = 0;
  std::uint64_t count_requests = 0, data_requests = 0;
  std::uint64_t arrived_bytes = 0;  // = delivered + faulted + overflow + waiting
};

class Registers {
 public:
  Registers(std::size_t buffer_limit, bool keep_delivered)
      : buffer_limit_(buffer_limit), keep_delivered_(keep_delivered) {}

  // Arrivals; what does not fit in the buffer is dropped and counted.
  void feed(int port, std::span<const std::uint8_t> bytes);
  // The count register reports this instead of the bytes waiting, until reset.
  void set_count_override(int port, std::optional<std::uint16_t> value);

  // Counts a count or data read in its port's account, when it is taken up.
  void count_request(const Request& request);
  // The good reply to a request that gets one, from the state at this moment. The real bytes
  // a data reply carries meet `fate`.
  Bytes answer(const Request& request, DataFate fate);
  // The last `bytes` delivered on `port` never reached the client after all (a hang-up flushed
  // the reply before it was read): they count as faulted.
  void lost_in_flight(int port, std::uint64_t bytes);

  // account(port).delivered_bytes, without copying the bytes.
  std::uint64_t delivered_bytes(int port) const;

  PortAccount account(int port) const;

 private:
  std::size_t buffer_limit_;
  bool keep_delivered_;
  std::array<std::deque<std::uint8_t>, 2> buffers_;
  std::array<PortAccount, 2> accounts_;
  std::array<std::optional<std::uint16_t>, 2> overrides_;
};

}  // namespace tapsim
