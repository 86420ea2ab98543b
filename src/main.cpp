// tapline: copy the bytes buffered on one serial port of a Modbus RTU controller to stdout.
#include <modbus.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "command_line.hpp"
#include "line.hpp"
#include "poll_loop.hpp"
#include "signals.hpp"

namespace {

struct ContextFree {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
using Context = std::unique_ptr<modbus_t, ContextFree>;

// TAPLINE_CHECK_ONLY: decide as start-up would, say on standard error which argument is refused
// and why, and end without touching the line: 0 if tapline would start, else
// refused_arguments. The service runs this before a byte can reach its log.
constexpr int refused_arguments = 64;  // EX_USAGE; tapline itself never ends so

// What the device name leads to now (through links, as the library opens it).
tapline::DeviceKind device_kind(const tapline::StartPlan& plan) {
  using tapline::DeviceKind;
  if (plan.gateway) return DeviceKind::not_looked_at;
  struct stat info {};
  if (stat(plan.device.c_str(), &info) == -1) {
    // Missing, or not to be looked at from here: a start finds out and says so.
    return errno == ENOENT ? DeviceKind::missing : DeviceKind::not_looked_at;
  }
  if (S_ISCHR(info.st_mode)) return DeviceKind::device;
  if (S_ISREG(info.st_mode)) return DeviceKind::regular_file;
  if (S_ISDIR(info.st_mode)) return DeviceKind::folder;
  return DeviceKind::other;
}

int check_only(const tapline::StartPlan& plan) {
  bool context_made = false;
  if (plan.verdict == tapline::Verdict::run)
    context_made = Context(tapline::new_context(plan)) != nullptr;
  const tapline::Refusal refused = tapline::refusal(plan, context_made, device_kind(plan));
  if (refused.why.empty()) return 0;
  if (refused.argument == 0) {
    std::fprintf(stderr, "tapline: arguments refused: %s\n", refused.why.c_str());
  } else {
    std::fprintf(stderr, "tapline: argument %d (%s) refused: %s\n", refused.argument,
                 refused.name.c_str(), refused.why.c_str());
  }
  return refused_arguments;
}

// Says why the line cannot be used from here; false if it can (or is to be tried again by the
// loop).
bool refuse(const tapline::OpenResult& opened, const std::string& device,
            const std::string& gateway, int port) {
  using tapline::Opened;
  switch (opened.outcome) {
    case Opened::ready:
    case Opened::moved:
      return false;
    case Opened::cannot_open:
      if (opened.error == 0 && opened.lookup_error != 0) {  // the resolver failed for now
        std::fprintf(stderr, "ERROR Connection failed: cannot look up the gateway's name: %s\n",
                     gai_strerror(opened.lookup_error));
      } else {
        std::fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(opened.error));
      }
      return true;
    case Opened::unknown_host:
      // The library would call this "Connection refused".
      std::fprintf(stderr, "ERROR Connection failed: Unknown host %s\n", gateway.c_str());
      return true;
    case Opened::held_elsewhere:
      std::fprintf(stderr, "ERROR %s is held by another program, which locked it for itself\n",
                   device.c_str());
      return true;
    case Opened::port_taken:
      if (!opened.gateway_address.empty()) {
        std::fprintf(stderr,
                     "ERROR Port %d on %s (gateway %s) is already drained by another tapline\n",
                     port, device.c_str(), opened.gateway_address.c_str());
        return true;
      }
      std::fprintf(stderr,
                   "ERROR Port %d on %s (device %u:%u) is already drained by another tapline\n",
                   port, device.c_str(), major(opened.line), minor(opened.line));
      return true;
    case Opened::other_rate:
      std::fprintf(stderr,
                   "ERROR %s runs at %ld baud for the tapline on port %d; give the same rate\n",
                   device.c_str(), opened.rate_in_use, 1 - port);
      return true;
    case Opened::lock_failed:
      std::fprintf(stderr, "ERROR Cannot lock %s: %s\n", device.c_str(),
                   std::strerror(opened.error));
      return true;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using tapline::Verdict;
  const tapline::StartPlan plan =
      tapline::plan_start(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (const char* only = std::getenv("TAPLINE_CHECK_ONLY"); only != nullptr && *only != '\0') {
    return check_only(plan);
  }

  if (plan.verdict == Verdict::show_usage) {
    std::fputs(tapline::usage_text(LIBMODBUS_VERSION_STRING, __DATE__, __TIME__).c_str(), stdout);
    return -1;
  }
  if (plan.verdict == Verdict::bad_baud) {
    std::fputs(tapline::bad_baud_text(plan.baud).c_str(), stdout);
    return -1;
  }
  if (plan.verdict == Verdict::bad_target) {
    std::fputs(tapline::bad_target_text().c_str(), stdout);
    return -1;
  }

  // The context is made before the port is checked, so a refused device name still gets the
  // library's own diagnostic ahead of the port message.
  const Context ctx(tapline::new_context(plan));
  if (plan.verdict == Verdict::bad_port) {
    std::fputs(tapline::bad_port_text().c_str(), stdout);
    return -1;
  }
  if (!ctx) {
    std::fputs("Unable to allocate libmodbus context\n", stderr);
    return -1;
  }

  // From here a status request must not kill tapline, nor a stop signal cut start-up short.
  tapline::install_signal_handlers();
  tapline::Link link{.ctx = ctx.get(),
                     .name = {.device = plan.device,
                              .port = plan.port,
                              .baud = plan.baud,
                              .via_gateway = plan.gateway.has_value()},
                     .registers = plan.registers,
                     .device = {},
                     .gateway = plan.gateway,
                     .claim = {},
                     .last_heard = 0,
                     // Nothing is taken yet: a stop while connecting ends tapline at once.
                     .on_signal = tapline::stop_if_signalled};
  // Nothing is sent before the line is ours: shared with other taplines only, the port
  // claimed, the rate the line already has. A path that keeps moving under us (a link
  // re-pointed again and again) is left to the loop, which opens the line again every 0.5 s.
  constexpr int tries_while_moving = 3;
  tapline::OpenResult opened = tapline::open_line(link, tapline::Opening::first);
  for (int tries = 1; opened.outcome == tapline::Opened::moved && tries < tries_while_moving;
       ++tries) {
    opened = tapline::open_line(link, tapline::Opening::first);
  }
  if (refuse(opened, plan.device, plan.gateway ? plan.gateway->host : std::string(), plan.port)) {
    return -1;
  }
  if (opened.gateway_addresses.size() > 1) {
    std::string addresses;
    for (const std::string& address : opened.gateway_addresses) {
      addresses += (addresses.empty() ? "" : ", ") + address;
    }
    std::fprintf(stderr,
                 "tapline: warning: %s has %zu addresses (%s): a tapline that names the gateway "
                 "by another of them is not known to drain the same port; name it one way\n",
                 plan.device.c_str(), opened.gateway_addresses.size(), addresses.c_str());
  }

  tapline::poll_forever(std::move(link), stdout);
}
