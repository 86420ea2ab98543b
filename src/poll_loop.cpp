#include "poll_loop.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stop_signals.hpp"

namespace tapline {
namespace {

constexpr int max_registers_per_pass = 64;  // 128 bytes: what the controller promises to answer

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
    prepare_request(ctx);
    std::uint16_t waiting = 0;
    if (modbus_read_registers(ctx, registers.count, 1, &waiting) != 1) continue;
    if (waiting < 2) continue;  // a lone byte waits for its partner

    const int nb = std::min<int>(waiting / 2, max_registers_per_pass);
    prepare_request(ctx);
    if (modbus_read_registers(ctx, registers.first_data, nb, data.data()) != nb) continue;
    write_pass(data.data(), nb, out);
  }
}

}  // namespace tapline
