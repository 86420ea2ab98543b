#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tapline {
namespace {

constexpr std::array accepted_bauds{9600L, 19200L, 38400L, 57600L, 115200L};
constexpr long default_baud = 19200;

}  // namespace

StartPlan plan_start(std::span<const char* const> args) {
  StartPlan plan;
  if (args.size() < 3) {
    plan.verdict = Verdict::show_usage;
    return plan;
  }
  plan.device = args[1];

  // Only an exact three-argument call picks the rate; anything longer is ignored past instport.
  plan.baud = default_baud;
  if (args.size() == 4) {
    // atol's leniency is the documented behaviour: "19200x" is 19200, "abc" is 0.
    plan.baud = std::atol(args[3]);  // NOLINT(cert-err34-c)
    if (std::ranges::find(accepted_bauds, plan.baud) == accepted_bauds.end()) {
      plan.verdict = Verdict::bad_baud;
      return plan;
    }
  }

  switch (args[2][0]) {
    case '0':
      plan.port = 0;
      plan.registers = {.count = 0x0306, .first_data = 0x0307};
      break;
    case '1':
      plan.port = 1;
      plan.registers = {.count = 0x0406, .first_data = 0x0407};
      break;
    default:
      plan.verdict = Verdict::bad_port;
      return plan;
  }
  plan.verdict = Verdict::run;
  return plan;
}

std::string usage_text(std::string_view library_version, std::string_view build_date,
                       std::string_view build_time) {
  std::string text = "TAPLINE compiled with libmodbus version ";
  text.append(library_version).append(" on ").append(build_date).append(" at ").append(build_time);
  text += "\n\nUsage: tapline port instport [baudrate]\nExample:\n./tapline com1 0 19200\n";
  return text;
}

std::string bad_baud_text(long baud) {
  return "Invalid baud: " + std::to_string(baud) +
         "\nSupported bauds: 9600, 19200, 38400, 57600, 115200\n";
}

std::string bad_port_text() {
  return "Error: invalid port value, must be 0 or 1.\n";
}

Refusal refusal(const StartPlan& plan, bool context_made) {
  // In the order start-up meets them, so the check names what a start would have stopped at.
  switch (plan.verdict) {
    case Verdict::show_usage:
      return {.argument = 0, .name = "", .why = "too few; give the device and the controller port"};
    case Verdict::bad_baud: {
      std::string rates;
      for (const long rate : accepted_bauds) {
        rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
      }
      return {
          .argument = 3, .name = "baudrate", .why = "not a rate tapline accepts (" + rates + ")"};
    }
    case Verdict::bad_port:
      return {.argument = 2, .name = "instport", .why = "the controller port is 0 or 1"};
    case Verdict::run:
      if (!context_made) {
        return {.argument = 1,
                .name = "port",
                .why = "libmodbus refuses it as a device (Unable to allocate libmodbus context)"};
      }
      return {};
  }
  return {.argument = 0, .name = "", .why = "refused"};  // a verdict added without a case here
}

}  // namespace tapline
