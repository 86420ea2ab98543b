// An independent Modbus master, Debian's mbpoll, reads the count and data registers through the
// simulator over a pty, gets the right values, and sees the bytes dropped after the read.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "controller.hpp"
#include "process.hpp"
#include "sim_fixtures.hpp"

namespace {

using testsupport::Bytes;

bool have_mbpoll() {
  return std::string(MBPOLL_PROGRAM).find("NOTFOUND") == std::string::npos;
}

// Runs mbpoll once: holding registers shown in hex, 19200 8N2, unit 1. mbpoll's -r reference is
// 1-based, so the protocol address plus one.
testsupport::Finished mbpoll(const std::string& device, int address, int count) {
  return testsupport::run({MBPOLL_PROGRAM,
                           "-m",
                           "rtu",
                           "-a",
                           "1",
                           "-b",
                           "19200",
                           "-d",
                           "8",
                           "-s",
                           "2",
                           "-P",
                           "none",
                           "-t",
                           "4:hex",
                           "-r",
                           std::to_string(address + 1),
                           "-c",
                           std::to_string(count),
                           "-o",
                           "0.5",
                           "-1",
                           device},
                          std::chrono::seconds(10));
}

// The register values in mbpoll's output ("[776]: \t0x4142"), in order.
std::vector<unsigned> values(const std::string& out) {
  std::vector<unsigned> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '[') continue;
    const auto at = line.find("]:");
    const auto hex = line.find("0x", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || hex == std::string::npos) continue;
    found.push_back(static_cast<unsigned>(std::stoul(line.substr(hex + 2), nullptr, 16)));
  }
  return found;
}

class Mbpoll : public testing::TestWithParam<int> {};

TEST_P(Mbpoll, ReadsCountAndDataAndSeesThemDropped) {
  ASSERT_TRUE(have_mbpoll()) << "mbpoll is not installed: apt-get install mbpoll";
  const int port = GetParam();
  tapsim::Controller controller(tapsim::Options{});
  const Bytes feed{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
  controller.feed(port, feed);
  controller.start();
  const std::string device = controller.device_path();

  auto count = mbpoll(device, tapsim::count_register[port], 1);
  ASSERT_EQ(count.exit_code(), 0) << count.err;
  EXPECT_EQ(values(count.out), std::vector<unsigned>{12});

  auto data = mbpoll(device, tapsim::first_data_register[port], 4);
  ASSERT_EQ(data.exit_code(), 0) << data.err;
  EXPECT_EQ(values(data.out), (std::vector<unsigned>{0x6865, 0x6C6C, 0x6F20, 0x776F}));

  count = mbpoll(device, tapsim::count_register[port], 1);
  ASSERT_EQ(count.exit_code(), 0) << count.err;
  EXPECT_EQ(values(count.out), std::vector<unsigned>{4}) << "the 8 bytes read were dropped";

  data = mbpoll(device, tapsim::first_data_register[port], 3);
  ASSERT_EQ(data.exit_code(), 0) << data.err;
  EXPECT_EQ(values(data.out), (std::vector<unsigned>{0x726C, 0x640A, 0x0000})) << "zero padding";

  count = mbpoll(device, tapsim::count_register[port], 1);
  EXPECT_EQ(values(count.out), std::vector<unsigned>{0});
  EXPECT_EQ(controller.account(port).delivered, feed);
  EXPECT_EQ(controller.account(1 - port).count_requests, 0U);
}

INSTANTIATE_TEST_SUITE_P(Ports, Mbpoll, testing::Values(0, 1));

TEST(Mbpoll, SeesTheExceptions) {
  ASSERT_TRUE(have_mbpoll()) << "mbpoll is not installed: apt-get install mbpoll";
  tapsim::Controller controller(tapsim::Options{});
  controller.start();
  const auto outside = mbpoll(controller.device_path(), 0x0310, 1);
  EXPECT_NE(outside.exit_code(), 0);
  EXPECT_NE(outside.err.find("Illegal data address"), std::string::npos) << outside.err;
  const auto too_many = mbpoll(controller.device_path(), 0x0307, 65);
  EXPECT_NE(too_many.exit_code(), 0);
  EXPECT_NE(too_many.err.find("Illegal data value"), std::string::npos) << too_many.err;
}

}  // namespace
