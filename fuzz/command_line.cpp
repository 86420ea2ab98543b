// tapline's command line, as a user or a service's settings give it. Input: the arguments after
// the program's name, each ended by a NUL byte.
// Checks: the decision is one of the verdicts, with the registers of the port it names; a
// gateway is taken only from tcp://HOST[:PORT] with a port from 1 to 65535; the check that runs
// before a start (with the real library's context, as start-up makes it) refuses exactly what
// would stop the start, naming an argument that exists.
#include "command_line.hpp"

#include <fcntl.h>
#include <modbus.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "line.hpp"

namespace {

// The library's context, as start-up makes it; what the library says on standard error when it
// refuses a device (at nearly every input) kept out of the fuzzer's log.
modbus_t* quietly_new_context(const tapline::StartPlan& plan) {
  static const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = dup(STDERR_FILENO);
  dup2(nowhere, STDERR_FILENO);
  modbus_t* context = tapline::new_context(plan);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"tapline"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && arguments.size() < 8) {
    const std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::vector<const char*> argv;
  argv.reserve(arguments.size());
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());

  using tapline::Verdict;
  const tapline::StartPlan plan = tapline::plan_start(argv);
  if (argv.size() < 3) {
    FUZZ_CHECK(plan.verdict == Verdict::show_usage);
    return 0;
  }
  FUZZ_CHECK(plan.device == argv[1]);
  FUZZ_CHECK(plan.verdict != Verdict::bad_baud || argv.size() == 4);
  const std::string_view device = plan.device;
  if (plan.gateway) {
    FUZZ_CHECK(device.starts_with(tapline::gateway_prefix));
    const std::string& host = plan.gateway->host;
    FUZZ_CHECK(!host.empty() && host.find_first_of("/[] ") == std::string::npos);
    FUZZ_CHECK(device.find(host) != std::string_view::npos);
    const long service = std::stol(plan.gateway->service);
    FUZZ_CHECK(service >= 1 && service <= 65535);
  }
  if (plan.verdict == Verdict::run) {
    FUZZ_CHECK(argv[2][0] == '0' || argv[2][0] == '1');
    FUZZ_CHECK(plan.port == argv[2][0] - '0');
    FUZZ_CHECK(plan.registers.count == (plan.port == 0 ? 0x0306 : 0x0406));
    FUZZ_CHECK(plan.registers.first_data == plan.registers.count + 1);
    FUZZ_CHECK(plan.gateway.has_value() == device.starts_with(tapline::gateway_prefix));
  }

  modbus_t* context = plan.verdict == Verdict::run ? quietly_new_context(plan) : nullptr;
  for (const auto kind : {tapline::DeviceKind::not_looked_at, tapline::DeviceKind::missing,
                          tapline::DeviceKind::device, tapline::DeviceKind::regular_file,
                          tapline::DeviceKind::folder, tapline::DeviceKind::other}) {
    const tapline::Refusal refused = tapline::refusal(plan, context != nullptr, kind);
    if (plan.verdict != Verdict::run) FUZZ_CHECK(!refused.why.empty());
    if (plan.verdict == Verdict::run && context != nullptr && plan.gateway) {
      FUZZ_CHECK(refused.why.empty());
    }
    FUZZ_CHECK(refused.argument >= 0 && refused.argument <= 3);
    FUZZ_CHECK(refused.argument < static_cast<int>(argv.size()));
    FUZZ_CHECK(refused.why.empty() == refused.name.empty() || refused.argument == 0);
  }
  if (context != nullptr) modbus_free(context);
  return 0;
}
