#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tapline {
namespace {

constexpr std::array accepted_bauds{9600L, 19200L, 38400L, 57600L, 115200L};
constexpr long default_baud = 19200;

bool is_tcp_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long number = std::stol(std::string(digits));
  return number >= 1 && number <= 65535;
}

// What follows tcp://: HOST, HOST:PORT, [IPV6] or [IPV6]:PORT. The name itself is for the
// resolver to judge; only what cannot be a host at all is refused here.
std::optional<Gateway> parse_gateway(std::string_view rest) {
  Gateway gateway{.host = {}, .service = default_gateway_port};
  std::string_view host;
  std::string_view after;  // empty or ":PORT"
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    after = rest.substr(close + 1);
  } else {
    // Up to the first colon: an IPv6 address without brackets leaves an empty host or a
    // port that is not a number, and is refused.
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
  }
  const bool host_can_be =
      !host.empty() && host.find_first_of("/?#@[] \t\n") == std::string_view::npos;
  if (!host_can_be) return std::nullopt;
  if (!after.empty()) {
    if (!after.starts_with(':') || !is_tcp_port(after.substr(1))) return std::nullopt;
    gateway.service = std::string(after.substr(1));
  }
  gateway.host = std::string(host);
  return gateway;
}

// A device name that was meant for a gateway: a scheme of some kind ("://"), or tcp: in any
// case. A serial device's path has neither.
bool looks_like_gateway(std::string_view device) {
  std::string lower(device.substr(0, 4));
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "tcp:" || device.find("://") != std::string_view::npos;
}

}  // namespace

StartPlan plan_start(std::span<const char* const> args) {
  StartPlan plan;
  if (args.size() < 3) {
    plan.verdict = Verdict::show_usage;
    return plan;
  }
  plan.device = args[1];
  const std::string_view target = plan.device;
  const bool names_gateway = target.starts_with(gateway_prefix);
  if (names_gateway) {
    plan.gateway = parse_gateway(target.substr(std::string_view(gateway_prefix).size()));
  }

  // Only an exact three-argument call picks the rate; anything longer is ignored past instport.
  // A gateway sets its bus's rate itself, but the argument is checked all the same.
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
  plan.verdict = names_gateway && !plan.gateway ? Verdict::bad_target : Verdict::run;
  return plan;
}

std::string usage_text(std::string_view library_version, std::string_view build_date,
                       std::string_view build_time) {
  std::string text = "TAPLINE compiled with libmodbus version ";
  text.append(library_version).append(" on ").append(build_date).append(" at ").append(build_time);
  // These lines are the command's own, fixed for those who read them; how to name a gateway is
  // in the manual and docs/.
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

Refusal refusal(const StartPlan& plan, bool context_made, DeviceKind kind) {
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
    case Verdict::bad_target:
      return {.argument = 1,
              .name = "port",
              .why =
                  "not a gateway: give tcp://HOST or tcp://HOST:PORT (an IPv6 address in "
                  "brackets)"};
    case Verdict::run: {
      if (!context_made) {
        return {.argument = 1,
                .name = "port",
                .why = "libmodbus refuses it as a device (Unable to allocate libmodbus context)"};
      }
      if (plan.gateway) return {};
      auto refused_device = [](const char* why) {
        return Refusal{.argument = 1, .name = "port", .why = why};
      };
      if (looks_like_gateway(plan.device)) {
        return refused_device(
            "looks like a mistyped gateway address: give tcp://HOST or tcp://HOST:PORT");
      }
      switch (kind) {
        case DeviceKind::regular_file:
          return refused_device("a regular file, not a serial device");
        case DeviceKind::folder:
          return refused_device("a folder, not a serial device");
        case DeviceKind::other:
          return refused_device("not a serial device");
        case DeviceKind::not_looked_at:
        case DeviceKind::missing:
        case DeviceKind::device:
          return {};
      }
      return {};
    }
  }
  return {.argument = 0, .name = "", .why = "refused"};  // a verdict added without a case here
}

std::string bad_target_text() {
  return "Error: invalid gateway, must be tcp://HOST or tcp://HOST:PORT (an IPv6 address in "
         "brackets).\n";
}

}  // namespace tapline
