// tapline: copy the bytes buffered on one serial port of a Modbus RTU controller to stdout.
#include <fcntl.h>
#include <modbus.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "command_line.hpp"
#include "line_lock.hpp"
#include "poll_loop.hpp"
#include "signals.hpp"

namespace {

struct ContextFree {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
using Context = std::unique_ptr<modbus_t, ContextFree>;

// Says why the port cannot be drained from here; false if it can.
bool refuse_claim(const tapline::ClaimResult& result, const char* device, int port) {
  switch (result.claim) {
    case tapline::Claim::claimed:
      return false;
    case tapline::Claim::port_taken:
      std::fprintf(stderr,
                   "ERROR Port %d on %s (device %u:%u) is already drained by another tapline\n",
                   port, device, major(result.line), minor(result.line));
      return true;
    case tapline::Claim::lock_failed:
      std::fprintf(stderr, "ERROR Cannot use lock file %s: %s\n",
                   tapline::lock_path(result.line).c_str(), std::strerror(result.error));
      return true;
  }
  return true;
}

// The line has one rate, which the tapline on the other port has set: asking for another would
// garble that tapline's exchanges as well as this one's.
bool refuse_rate(const tapline::Link& link, const std::string& device) {
  const int other_port = 1 - link.name.port;
  if (!link.lock.claimed_elsewhere(other_port)) return false;
  const int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return false;  // opening it for real will say why
  termios settings{};
  const bool known = tcgetattr(fd, &settings) == 0;
  close(fd);
  if (!known) return false;
  constexpr std::array<std::pair<speed_t, long>, 5> rates{
      {{B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}}};
  const speed_t speed = cfgetospeed(&settings);
  const auto* in_use = std::find_if(rates.begin(), rates.end(),
                                    [&](const auto& rate) { return rate.first == speed; });
  if (in_use == rates.end() || in_use->second == link.name.baud) return false;
  std::fprintf(stderr, "ERROR %s runs at %ld baud for the tapline on port %d; give the same rate\n",
               device.c_str(), in_use->second, other_port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using tapline::Verdict;
  const tapline::StartPlan plan =
      tapline::plan_start(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));

  if (plan.verdict == Verdict::show_usage) {
    std::fputs(tapline::usage_text(LIBMODBUS_VERSION_STRING, __DATE__, __TIME__).c_str(), stdout);
    return -1;
  }
  if (plan.verdict == Verdict::bad_baud) {
    std::fputs(tapline::bad_baud_text(plan.baud).c_str(), stdout);
    return -1;
  }

  // The context is made before the port is checked, so a refused device name still gets the
  // library's own diagnostic ahead of the port message.
  const Context ctx(modbus_new_rtu(plan.device.c_str(), static_cast<int>(plan.baud), 'N', 8, 2));
  if (plan.verdict == Verdict::bad_port) {
    std::fputs(tapline::bad_port_text().c_str(), stdout);
    return -1;
  }
  if (!ctx) {
    std::fputs("Unable to allocate libmodbus context\n", stderr);
    return -1;
  }

  modbus_set_debug(ctx.get(), 0);
  // tapline recovers the line itself, between exchanges: the library's link recovery retries a
  // write on a hung-up line for ever, and re-opens the line inside a call, outside any turn.
  modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_NONE);
  modbus_set_slave(ctx.get(), 1);
  // From here a status request must not kill tapline, nor a stop signal cut start-up short.
  tapline::install_signal_handlers();
  // The port is claimed before the line is opened, since opening it sets the line's rate: a
  // second tapline for a port that is taken must leave the running one undisturbed.
  tapline::Link link{.ctx = ctx.get(),
                     .name = {.device = plan.device, .port = plan.port, .baud = plan.baud},
                     .registers = plan.registers,
                     .lock = {}};
  if (const std::optional<dev_t> line = tapline::line_of(plan.device)) {
    if (refuse_claim(tapline::claim_port(link, *line), plan.device.c_str(), plan.port) ||
        refuse_rate(link, plan.device)) {
      return -1;
    }
  }
  if (modbus_connect(ctx.get()) == -1) {
    std::fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(errno));
    return -1;
  }
  if (refuse_claim(tapline::confirm_claim(link), plan.device.c_str(), plan.port)) return -1;

  tapline::poll_forever(std::move(link), stdout);
}
