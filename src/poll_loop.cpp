#include "poll_loop.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "stop_signals.hpp"

namespace tapline {
namespace {

constexpr int max_registers_per_pass = 64;  // 128 bytes: what the controller promises to answer
constexpr int max_stray_replies = 3;        // replies to skip while looking for our own

// Called before every request.
void prepare_request(modbus_t* ctx) {
  stop_if_signalled();
  // Anything already on the line predates the request, so it cannot be its reply; a stale
  // reply left there would otherwise shift every later reply by one request.
  if (modbus_flush(ctx) == -1 && errno == EIO) {
    // The line was hung up (adapter pulled, far end closed). The library would retry its write
    // on the dead descriptor for ever, so re-open the device by name; if that fails, the
    // library's own close-and-reconnect retry takes over.
    modbus_close(ctx);
    modbus_connect(ctx);
  }
}

// True if frame (as libmodbus received it, CRC included and checked) answers a read of nb
// registers; its values then go to dest.
bool take_reply(const std::uint8_t* frame, int length, int nb, std::uint16_t* dest) {
  const int data_bytes = 2 * nb;
  if (length != 3 + data_bytes + 2 || frame[0] != 1 || frame[1] != 0x03 || frame[2] != data_bytes) {
    return false;
  }
  for (int i = 0; i < nb; ++i) {
    dest[i] = static_cast<std::uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]);
  }
  return true;
}

// After a reply of the wrong shape: that was the reply to an earlier request, come after the
// library gave up on it; the controller answers in order, so the reply to this request follows.
// Taking that one, rather than leaving it to be mistaken for the reply to the next request,
// keeps every later exchange in step and loses no data reply.
bool take_own_reply(modbus_t* ctx, int nb, std::uint16_t* dest) {
  for (int stray = 0; stray < max_stray_replies && errno == EMBBADDATA; ++stray) {
    std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> frame{};
    const int length = modbus_receive_confirmation(ctx, frame.data());
    if (length <= 0) return false;
    if (take_reply(frame.data(), length, nb, dest)) return true;
    errno = EMBBADDATA;
  }
  return false;
}

// After the library gave up waiting for a reply, that reply may still be on its way. Landing
// after the next request it would pass for that request's reply, and when both have the same
// shape (a count and a one-register data read) nothing can tell them apart. Give it one more
// response timeout to land, so that the discard before the next request takes it.
void let_late_reply_land(modbus_t* ctx) {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  modbus_get_response_timeout(ctx, &seconds, &microseconds);
  timespec left{static_cast<time_t>(seconds), static_cast<long>(microseconds) * 1000};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    stop_if_signalled();  // everything taken from the controller is written by now
  }
}

// One read, in step with the controller.
bool read_in_step(modbus_t* ctx, int address, int nb, std::uint16_t* dest) {
  prepare_request(ctx);
  if (modbus_read_registers(ctx, address, nb, dest) == nb) return true;
  if (take_own_reply(ctx, nb, dest)) return true;
  if (errno == ETIMEDOUT) let_late_reply_land(ctx);
  return false;
}

[[noreturn]] void fail_output() {
  std::fprintf(stderr, "ERROR Writing output failed: %s\n", std::strerror(errno));
  std::exit(-1);
}

// The earlier byte of each pair is in the register's high-order half.
void write_pass(const std::uint16_t* registers, int count, std::FILE* out) {
  for (int i = 0; i < count; ++i) {
    if (std::putc(registers[i] >> 8, out) == EOF || std::putc(registers[i] & 0xFF, out) == EOF) {
      fail_output();
    }
  }
  // The controller has already forgotten these bytes; do not leave them in our buffer.
  if (std::fflush(out) == EOF) fail_output();
}

}  // namespace

void poll_forever(modbus_t* ctx, PortRegisters registers, std::FILE* out) {
  std::array<std::uint16_t, max_registers_per_pass> data{};
  for (;;) {
    std::uint16_t waiting = 0;
    if (!read_in_step(ctx, registers.count, 1, &waiting)) continue;
    if (waiting < 2) continue;  // a lone byte waits for its partner

    const int nb = std::min<int>(waiting / 2, max_registers_per_pass);
    if (!read_in_step(ctx, registers.first_data, nb, data.data())) continue;
    write_pass(data.data(), nb, out);
  }
}

}  // namespace tapline
