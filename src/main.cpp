// tapline: copy the bytes buffered on one serial port of a Modbus RTU controller to stdout.
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

#include "command_line.hpp"
#include "poll_loop.hpp"
#include "stop_signals.hpp"

namespace {

struct ContextFree {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
using Context = std::unique_ptr<modbus_t, ContextFree>;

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
  modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_LINK);
  modbus_set_slave(ctx.get(), 1);
  if (modbus_connect(ctx.get()) == -1) {
    std::fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(errno));
    return -1;
  }

  tapline::install_stop_signals();
  tapline::poll_forever(ctx.get(), plan.registers, stdout);
}
