// Pacing: the wire-time formulas and how long a reply waits; and with libmodbus as the client on
// a real pty, an exchange takes the computed wire time (request and reply at the client's rate,
// 3.5-character silence, turnaround) within 10%.
#include "pacing.hpp"

#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "sim_fixtures.hpp"

namespace {

// How far above the wire's time an exchange may take: a tenth of it, and under qemu
// (TAPLINE_TEST_EMULATED, which scripts/cross.sh sets) a millisecond more, for the client's and
// the simulator's work, both translated. Never less than the wire's time, emulated or not.
double above_the_wire(double bound) {
  const bool emulated = std::getenv("TAPLINE_TEST_EMULATED") != nullptr;
  return 0.1 * bound + (emulated ? 0.001 : 0.0);
}

struct ContextFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Context = std::unique_ptr<modbus_t, ContextFree>;

Context connect(const std::string& device, int baud) {
  Context ctx(modbus_new_rtu(device.c_str(), baud, 'N', 8, 2));
  if (!ctx) return ctx;
  modbus_set_slave(ctx.get(), 1);
  if (modbus_connect(ctx.get()) == -1) return nullptr;
  return ctx;
}

// Median seconds of a few reads of nb registers from address.
double median_exchange(modbus_t* ctx, int address, int nb) {
  std::vector<double> times;
  std::vector<std::uint16_t> dest(static_cast<std::size_t>(nb));
  for (int i = 0; i < 5; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const int got = modbus_read_registers(ctx, address, nb, dest.data());
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(got, nb) << modbus_strerror(errno);
    times.push_back(std::chrono::duration<double>(end - begin).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

TEST(WireTime, ElevenBitsACharacterAt8N2) {
  const tapsim::LineSettings line = tapsim::line_settings_8n2(9600);
  EXPECT_DOUBLE_EQ(tapsim::wire_seconds(8, line), 8 * 11 / 9600.0);
  EXPECT_DOUBLE_EQ(tapsim::wire_seconds(133, {19200, 8, 'E', 1}), 133 * 11 / 19200.0);
  EXPECT_DOUBLE_EQ(tapsim::wire_seconds(10, {9600, 8, 'N', 1}), 10 * 10 / 9600.0);
  EXPECT_DOUBLE_EQ(tapsim::silence_seconds(line), 3.5 * 11 / 9600.0);
  EXPECT_DOUBLE_EQ(tapsim::silence_seconds(tapsim::line_settings_8n2(19200)), 3.5 * 11 / 19200.0);
  EXPECT_DOUBLE_EQ(tapsim::silence_seconds(tapsim::line_settings_8n2(38400)), 0.00175);
  EXPECT_DOUBLE_EQ(tapsim::reply_delay_seconds(8, 7, tapsim::line_settings_8n2(115200), 1.0),
                   15 * 11 / 115200.0 + 0.00175 + 0.001);
}

struct WaitCase {
  const char* name;
  tapsim::Pace pace;
  unsigned baud;
  std::size_t reply_chars;
  bool held;
  double seconds;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyWait : public testing::TestWithParam<WaitCase> {};

TEST_P(ReplyWait, FromTheRequestsArrival) {
  const WaitCase& c = GetParam();
  EXPECT_DOUBLE_EQ(tapsim::reply_wait_seconds(c.pace, tapsim::line_settings_8n2(c.baud), 8,
                                              c.reply_chars, c.held),
                   c.seconds);
}

constexpr tapsim::Pace pty{.paced = true, .real_line = false, .turnaround_ms = 1.0};
constexpr tapsim::Pace device{.paced = true, .real_line = true, .turnaround_ms = 2.0};
constexpr tapsim::Pace at_once{.paced = false, .real_line = false, .turnaround_ms = 1.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyWait,
    testing::Values(
        // request and reply on the wire, the silence and the turnaround
        WaitCase{"pty_count_9600", pty, 9600, 7, false,
                 15 * 11 / 9600.0 + 3.5 * 11 / 9600.0 + 0.001},
        WaitCase{"pty_data_115200", pty, 115200, 133, false, 141 * 11 / 115200.0 + 0.00175 + 0.001},
        // on a real line the characters take their time by themselves
        WaitCase{"device_9600", device, 9600, 133, false, 3.5 * 11 / 9600.0 + 0.002},
        WaitCase{"unpaced_at_once", at_once, 9600, 133, false, 0.0},
        // a held reply waits its delay, whatever the pace
        WaitCase{"held_on_a_pty", pty, 9600, 7, true, 1.2},
        WaitCase{"held_unpaced", at_once, 9600, 7, true, 1.2},
        WaitCase{"held_on_a_device", device, 115200, 7, true, 1.2}),
    [](const auto& info) { return std::string(info.param.name); });

class Pacing : public testing::TestWithParam<int> {};

TEST_P(Pacing, ExchangeTakesTheWireTime) {
  const int baud = GetParam();
  tapsim::Controller controller(tapsim::Options{});
  controller.feed(0, testsupport::pattern(4000));
  controller.start();
  const Context ctx = connect(controller.device_path(), baud);
  ASSERT_TRUE(ctx) << modbus_strerror(errno);

  const tapsim::LineSettings line = tapsim::line_settings_8n2(static_cast<unsigned>(baud));
  const double count_bound = tapsim::reply_delay_seconds(8, 7, line, 1.0);
  const double data_bound = tapsim::reply_delay_seconds(8, 133, line, 1.0);
  const double count_took = median_exchange(ctx.get(), 0x0306, 1);
  const double data_took = median_exchange(ctx.get(), 0x0307, 64);
  EXPECT_NEAR(count_took, count_bound, above_the_wire(count_bound));
  EXPECT_NEAR(data_took, data_bound, above_the_wire(data_bound));
  EXPECT_GE(count_took, count_bound * 0.999) << "never faster than the wire";
  EXPECT_GE(data_took, data_bound * 0.999) << "never faster than the wire";
  RecordProperty("count_exchange_us", static_cast<int>(count_took * 1e6));
  RecordProperty("data_exchange_us", static_cast<int>(data_took * 1e6));

  const auto settings = controller.line_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->baud, static_cast<unsigned>(baud));
  EXPECT_EQ(settings->stop_bits, 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, Pacing, testing::Values(9600, 115200),
                         [](const auto& info) { return std::to_string(info.param) + "_baud"; });

// Behind the gateway: the bus exchange at the bus's rate (--baud), plus the gateway's own delay,
// as libmodbus's TCP client sees it over loopback.
struct GatewayCase {
  int baud;
  double delay_ms;
};

void PrintTo(const GatewayCase& c, std::ostream* os) {
  *os << c.baud << " baud on the bus, the gateway's delay " << c.delay_ms << " ms";
}

class GatewayPacing : public testing::TestWithParam<GatewayCase> {};

TEST_P(GatewayPacing, ExchangeTakesTheBusTimeAndTheGatewaysDelay) {
  const GatewayCase c = GetParam();
  tapsim::Options options;
  options.tcp = "127.0.0.1:0";
  options.device_baud = c.baud;
  options.gateway_delay_ms = c.delay_ms;
  tapsim::Controller controller(options);
  controller.feed(0, testsupport::pattern(4000));
  controller.start();
  const Context ctx(modbus_new_tcp_pi("127.0.0.1", std::to_string(controller.tcp_port()).c_str()));
  ASSERT_TRUE(ctx);
  modbus_set_slave(ctx.get(), 1);
  ASSERT_EQ(modbus_connect(ctx.get()), 0) << modbus_strerror(errno);

  const tapsim::LineSettings bus = tapsim::line_settings_8n2(static_cast<unsigned>(c.baud));
  const double count_bound = tapsim::reply_delay_seconds(8, 7, bus, 1.0) + c.delay_ms / 1000;
  const double data_bound = tapsim::reply_delay_seconds(8, 133, bus, 1.0) + c.delay_ms / 1000;
  const double count_took = median_exchange(ctx.get(), 0x0306, 1);
  const double data_took = median_exchange(ctx.get(), 0x0307, 64);
  EXPECT_NEAR(count_took, count_bound, above_the_wire(count_bound));
  EXPECT_NEAR(data_took, data_bound, above_the_wire(data_bound));
  EXPECT_GE(count_took, count_bound * 0.999) << "never faster than the bus and the gateway";
  EXPECT_GE(data_took, data_bound * 0.999) << "never faster than the bus and the gateway";
}

INSTANTIATE_TEST_SUITE_P(RatesAndDelays, GatewayPacing,
                         testing::Values(GatewayCase{9600, 0}, GatewayCase{115200, 0},
                                         GatewayCase{19200, 20}),
                         [](const auto& info) {
                           return std::to_string(info.param.baud) + "_delay" +
                                  std::to_string(static_cast<int>(info.param.delay_ms));
                         });

double thread_cpu_seconds() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return tapsim::to_seconds(used);
}

// A long wait sleeps: it neither comes back early nor spins. (A timeout the system call misreads,
// as glibc 2.36's fortified ppoll does under a 64-bit time_t on armhf, spins the whole wait.)
// A stop() from another thread ends it early.
TEST(Waiter, SleepsThroughALongWaitAndEndsOnStop) {
  tapsim::Waiter waiter;
  const auto begin = std::chrono::steady_clock::now();
  const double cpu_before = thread_cpu_seconds();
  EXPECT_TRUE(waiter.wait_for(0.5, false));
  const double cpu = thread_cpu_seconds() - cpu_before;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 0.6);
  EXPECT_LT(cpu, 0.1) << "CPU seconds in a 0.5 s wait";

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waiter.stop();
  });
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.wait_for(5));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
}

TEST(NoPace, AnswersAtOnce) {
  tapsim::Controller controller(testsupport::unpaced());
  controller.feed(0, testsupport::pattern(4000));
  controller.start();
  const Context ctx = connect(controller.device_path(), 9600);
  ASSERT_TRUE(ctx) << modbus_strerror(errno);
  const double took = median_exchange(ctx.get(), 0x0307, 64);
  EXPECT_LT(took, 0.1 * tapsim::reply_delay_seconds(8, 133, tapsim::line_settings_8n2(9600), 1.0));
}

}  // namespace
