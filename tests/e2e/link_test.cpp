// tapline on either controller port at every rate it accepts: the line settings it asks for,
// as the controller's end of the line sees them, and the right port drained.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "session.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using e2e::Sink;

struct LinkCase {
  int port;
  std::optional<unsigned> rate;  // none: tapline's default
  unsigned expected_baud;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << "port " << c.port << " at " << c.expected_baud << " baud"
      << (c.rate ? "" : " (no rate given)");
}

class Link : public testing::TestWithParam<LinkCase> {};

TEST_P(Link, SetsTheLineAndDrainsTheChosenPortOnly) {
  const LinkCase& c = GetParam();
  Session session(tapsim::Options{});  // paced, at whatever speed tapline set
  const int other = 1 - c.port;
  const Bytes wanted = e2e::random_bytes(300, 40 + c.port);
  const Bytes unwanted = e2e::random_bytes(300, 50 + c.port);
  session.controller().feed(c.port, wanted);
  session.controller().feed(other, unwanted);
  std::vector<std::string> rate;
  if (c.rate) rate.push_back(std::to_string(*c.rate));
  session.start_tapline(c.port, Sink::file, rate);

  ASSERT_TRUE(session.wait_delivered(c.port, wanted.size(), 15s));
  EXPECT_TRUE(e2e::same_bytes(session.output(), wanted));

  // A pseudo-terminal keeps the speed and the stop bits the client set, but the kernel forces
  // 8 data bits and no parity on it whatever was asked, so only the first two can show here.
  const std::optional<tapsim::LineSettings> line = session.controller().line_settings();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->baud, c.expected_baud);
  EXPECT_EQ(line->stop_bits, 2);

  const tapsim::PortAccount untouched = session.controller().account(other);
  EXPECT_TRUE(untouched.delivered.empty());
  EXPECT_EQ(untouched.waiting, unwanted.size());
  EXPECT_TRUE(e2e::follows_request_pattern(e2e::exchanges(session.controller().trace()), c.port));
}

std::vector<LinkCase> both_ports_every_rate() {
  const std::vector<std::optional<unsigned>> rates{std::nullopt, 9600U,  19200U,
                                                   38400U,       57600U, 115200U};
  std::vector<LinkCase> cases;
  for (const int port : {0, 1}) {
    std::transform(rates.begin(), rates.end(), std::back_inserter(cases), [&](auto rate) {
      return LinkCase{port, rate, rate.value_or(19200U)};
    });
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PortsAndRates, Link, testing::ValuesIn(both_ports_every_rate()),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                           return "port" + std::to_string(info.param.port) + "_" +
                                  (info.param.rate ? std::to_string(*info.param.rate) : "default");
                         });

}  // namespace
