// An independent Modbus master, Debian's mbpoll, reads the count and data registers through the
// simulator, over a pty and over Modbus TCP through the simulated gateway, gets the right values,
// and sees the bytes dropped after the read.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "controller.hpp"
#include "process.hpp"
#include "sim_fixtures.hpp"

namespace {

using testsupport::Bytes;

// Runs mbpoll as a child process against a freshly started simulated controller and compares the
// registers it prints with the bytes fed in. Each test feeds or configures the controller before
// starting it, and the controller's TCP port then decides whether mbpoll is given a network or a
// serial command line. Reads change the state: a data read drops what it returned, so the order of
// the calls in the first test is part of what is checked. The second test covers refusals, which
// mbpoll reports by exit code and error text. Both first require that the configured program path
// does not contain NOTFOUND.
bool have_mbpoll() {
  return std::string(MBPOLL_PROGRAM).find("NOTFOUND") == std::string::npos;
}

// Runs mbpoll once against the controller: holding registers shown in hex, unit 1 (unless told),
// over its pty at 19200 8N2 or over Modbus TCP to its gateway. mbpoll's -r reference is 1-based,
// so the protocol address plus one.
testsupport::Finished mbpoll(const tapsim::Controller& controller, int address, int count,
                             int unit = 1) {
  // The final -1 makes mbpoll poll a single time. Repeated polling would drop more bytes with each
  // data read and spoil the counts that follow.
  std::vector<std::string> argv{MBPOLL_PROGRAM,
                                "-a",
                                std::to_string(unit),
                                "-t",
                                "4:hex",
                                "-r",
                                std::to_string(address + 1),
                                "-c",
                                std::to_string(count),
                                "-o",
                                "0.5",
                                "-1"};
  // A non-zero port means the gateway is in use, so callers need not repeat which medium they
  // chose.
  if (controller.tcp_port() != 0) {
    argv.insert(argv.end(),
                {"-m", "tcp", "-p", std::to_string(controller.tcp_port()), "127.0.0.1"});
  } else {
    argv.insert(argv.end(), {"-m", "rtu", "-b", "19200", "-d", "8", "-s", "2", "-P", "none",
                             controller.device_path()});
  }
  return testsupport::run(argv, std::chrono::seconds(10));
}

// Port 0 lets the system pick a free port, which is why mbpoll() asks the running controller for
// the number. Without the TCP option the controller is reached through its pty.
tapsim::Options on(bool over_tcp) {
  tapsim::Options options;
  if (over_tcp) options.tcp = "127.0.0.1:0";
  return options;
}

std::string medium_name(bool over_tcp) {
  return over_tcp ? "tcp" : "pty";
}

// The register values in mbpoll's output ("[776]: \t0x4142"), in order.
std::vector<unsigned> values(const std::string& out) {
  std::vector<unsigned> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Banner and status lines do not begin with a bracket, so they are passed over.
    if (line.empty() || line[0] != '[') continue;
    const auto at = line.find("]:");
    // The search for the hex digits begins at the "]:" so that nothing inside the brackets can be
    // taken for the value.
    const auto hex = line.find("0x", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || hex == std::string::npos) continue;
    found.push_back(static_cast<unsigned>(std::stoul(line.substr(hex + 2), nullptr, 16)));
  }
  return found;
}

class Mbpoll : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(Mbpoll, ReadsCountAndDataAndSeesThemDropped) {
  ASSERT_TRUE(have_mbpoll()) << "mbpoll is not installed: apt-get install mbpoll";
  const auto [over_tcp, port] = GetParam();
  tapsim::Controller controller(on(over_tcp));
  const Bytes feed{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
  // The twelve bytes are in the buffer before the controller starts, so the first count cannot see
  // only some of them.
  controller.feed(port, feed);
  controller.start();

  auto count = mbpoll(controller, tapsim::count_register[port], 1);
  ASSERT_EQ(count.exit_code(), 0) << count.err;
  EXPECT_EQ(values(count.out), std::vector<unsigned>{12});

  auto data = mbpoll(controller, tapsim::first_data_register[port], 4);
  ASSERT_EQ(data.exit_code(), 0) << data.err;
  // Each register holds two bytes, the earlier one high: 'h' 0x68 and 'e' 0x65 give 0x6865. Four
  // registers therefore take eight of the twelve bytes.
  EXPECT_EQ(values(data.out), (std::vector<unsigned>{0x6865, 0x6C6C, 0x6F20, 0x776F}));

  count = mbpoll(controller, tapsim::count_register[port], 1);
  ASSERT_EQ(count.exit_code(), 0) << count.err;
  EXPECT_EQ(values(count.out), std::vector<unsigned>{4}) << "the 8 bytes read were dropped";

  data = mbpoll(controller, tapsim::first_data_register[port], 3);
  ASSERT_EQ(data.exit_code(), 0) << data.err;
  // Four bytes remain, "rld" and the newline. They fill two registers, and the third has nothing
  // left to carry.
  EXPECT_EQ(values(data.out), (std::vector<unsigned>{0x726C, 0x640A, 0x0000})) << "zero padding";

  count = mbpoll(controller, tapsim::count_register[port], 1);
  EXPECT_EQ(values(count.out), std::vector<unsigned>{0});
  // The delivered bytes equal the feed exactly, so the two padding zeros were not counted as data.
  EXPECT_EQ(controller.account(port).delivered, feed);
  EXPECT_EQ(controller.account(1 - port).count_requests, 0U);
}

INSTANTIATE_TEST_SUITE_P(PortsOnEitherMedium, Mbpoll,
                         testing::Combine(testing::Bool(), testing::Values(0, 1)),
                         [](const auto& info) {
                           return medium_name(std::get<0>(info.param)) + "_port" +
                                  std::to_string(std::get<1>(info.param));
                         });

class MbpollExceptions : public testing::TestWithParam<bool> {};

TEST_P(MbpollExceptions, AreSeen) {
  ASSERT_TRUE(have_mbpoll()) << "mbpoll is not installed: apt-get install mbpoll";
  tapsim::Options options = on(GetParam());
  // The gateway must give up well before mbpoll's own 0.5 s timeout, or mbpoll would report a
  // timeout of its own instead of the gateway's exception.
  options.gateway_timeout = std::chrono::milliseconds(100);
  tapsim::Controller controller(options);
  controller.start();
  const auto outside = mbpoll(controller, 0x0310, 1);
  EXPECT_NE(outside.exit_code(), 0);
  EXPECT_NE(outside.err.find("Illegal data address"), std::string::npos) << outside.err;
  // A data read may ask for at most 64 registers, so 65 from the correct start address is refused
  // for its quantity and not for its address.
  const auto too_many = mbpoll(controller, 0x0307, 65);
  EXPECT_NE(too_many.exit_code(), 0);
  EXPECT_NE(too_many.err.find("Illegal data value"), std::string::npos) << too_many.err;
  // On the pty a request for another unit is ignored without a reply, so there is no exception
  // text to look for.
  if (!GetParam()) return;
  // Behind the gateway, no controller answers unit 2, and the gateway says so.
  const auto other_unit = mbpoll(controller, 0x0306, 1, 2);
  EXPECT_NE(other_unit.exit_code(), 0);
  EXPECT_NE(other_unit.err.find("Target device failed to respond"), std::string::npos)
      << other_unit.err;
}

INSTANTIATE_TEST_SUITE_P(EitherMedium, MbpollExceptions, testing::Bool(),
                         [](const auto& info) { return medium_name(info.param); });

}  // namespace
