// The simulator as a Modbus TCP gateway, on real loopback sockets: MBAP framing byte for byte
// (raw clients), requests of several connections taking turns on the one bus, every fault kind
// as a client sees it, a restart that keeps the controller's bytes; and the real built binary
// serving the exact stream to libmodbus's TCP client over IPv4 and IPv6, through a restart by
// SIGHUP.
#include <gtest/gtest.h>
#include <modbus.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "eventually.hpp"
#include "process.hpp"
#include "sim_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using tapsim::Fault;
using tapsim::hex_bytes;
using tapsim::Target;
using testsupport::Bytes;
using testsupport::eventually;
using testsupport::hex;
using testsupport::RawSocket;
using namespace std::chrono_literals;

const Bytes abcde{'A', 'B', 'C', 'D', 'E'};

// MBAP frames written out by hand: transaction id, protocol 0, length, unit, PDU.
const char* const count_read_0 = "00 01 00 00 00 06 01 03 03 06 00 01";
const char* const count_reply_5 = "00 01 00 00 00 05 01 03 02 00 05";
const char* const data_read_2 = "00 02 00 00 00 06 01 03 03 07 00 02";  // port 0, 2 registers
const char* const data_reply_2 = "00 02 00 00 00 07 01 03 04 41 42 43 44";

// Unpaced, over IPv4 loopback on a free port, with short gateway and late times.
tapsim::Options over_tcp(std::vector<tapsim::ScheduledFault> schedule = {}) {
  tapsim::Options options = testsupport::unpaced();
  options.tcp = "127.0.0.1:0";
  options.gateway_timeout = 200ms;
  options.late_delay = 300ms;
  options.schedule = std::move(schedule);
  return options;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// ---- MBAP framing ----

struct FramingCase {
  const char* name;
  std::vector<const char*> sends;  // written one after the other, each a send(2)
  const char* replies;             // everything that comes back, in order
  bool closes = false;             // the gateway closes the connection
  std::chrono::milliseconds at_least{0};
};

void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, RepliesAsAGatewayDoes) {
  const FramingCase& c = GetParam();
  tapsim::Controller controller(over_tcp());
  controller.feed(0, abcde);
  controller.start();
  RawSocket client("127.0.0.1", controller.tcp_port());
  const auto start = std::chrono::steady_clock::now();
  for (const char* frame : c.sends) {
    ASSERT_GT(client.send(hex(frame)), 0);
    std::this_thread::sleep_for(5ms);  // each its own segment
  }
  EXPECT_EQ(hex_bytes(client.receive(4096, 1000ms, 100ms)), c.replies);
  EXPECT_GE(since(start), c.at_least);
  if (c.closes) {
    client.receive(1, 500ms);
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(eventually([&] { return controller.connections() == 0; }));
  } else {
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(controller.connections(), 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        FramingCase{"count_read", {count_read_0}, count_reply_5},
        FramingCase{"data_read", {data_read_2}, data_reply_2},
        FramingCase{"transaction_id_echoed",
                    {"FF FE 00 00 00 06 01 03 03 06 00 01"},
                    "FF FE 00 00 00 05 01 03 02 00 05"},
        FramingCase{"request_split_over_segments",
                    {"00 01 00", "00 00 06 01 03", "03 06 00 01"},
                    count_reply_5},
        FramingCase{"two_requests_in_one_segment",
                    {"00 01 00 00 00 06 01 03 03 06 00 01 00 02 00 00 00 06 01 03 03 07 00 02"},
                    "00 01 00 00 00 05 01 03 02 00 05 00 02 00 00 00 07 01 03 04 41 42 43 44"},
        FramingCase{"address_outside_the_map",
                    {"00 05 00 00 00 06 01 03 03 10 00 01"},
                    "00 05 00 00 00 03 01 83 02"},
        FramingCase{"another_function",
                    {"00 06 00 00 00 06 01 04 03 06 00 01"},
                    "00 06 00 00 00 03 01 84 01"},
        // No controller answers another unit on the bus: the gateway says so, after its timeout.
        FramingCase{"unit_2",
                    {"00 07 00 00 00 06 02 03 03 06 00 01"},
                    "00 07 00 00 00 03 02 83 0B",
                    false,
                    200ms},
        FramingCase{"unit_255_the_tcp_default",
                    {"00 08 00 00 00 06 FF 03 03 06 00 01"},
                    "00 08 00 00 00 03 FF 83 0B",
                    false,
                    200ms},
        FramingCase{"broadcast_gets_nothing",
                    {"00 09 00 00 00 06 00 03 03 06 00 01", count_read_0},
                    count_reply_5},
        FramingCase{"another_protocol_ignored",
                    {"00 0A 00 01 00 06 01 03 03 06 00 01", count_read_0},
                    count_reply_5},
        FramingCase{"length_field_too_short", {"00 0B 00 00 00 01 01"}, "", true},
        FramingCase{"length_field_too_long", {"00 0C 00 00 01 00 01 03"}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the one bus ----

// Both connections ask at once; the bus serves one exchange after the other, and each reply
// goes to the connection that asked, with its own port's bytes.
TEST(Bus, TwoConnectionsTakeTurnsAndEachGetsItsOwnReply) {
  tapsim::Options options = over_tcp();
  options.pace = true;
  options.device_baud = 9600;
  tapsim::Controller controller(options);
  const Bytes port0 = testsupport::pattern(128, 1);
  const Bytes port1 = testsupport::pattern(128, 100);
  controller.feed(0, port0);
  controller.feed(1, port1);
  controller.start();
  RawSocket first("127.0.0.1", controller.tcp_port());
  RawSocket second("127.0.0.1", controller.tcp_port());
  ASSERT_TRUE(eventually([&] { return controller.connections() == 2; }));

  // 64 registers: 8 + 133 characters of 11 bits at 9600 baud, 3.5 characters' silence, 1 ms.
  const auto exchange = std::chrono::duration<double>((8 + 133 + 3.5) * 11 / 9600.0 + 0.001);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(first.send(hex("00 11 00 00 00 06 01 03 03 07 00 40")), 12);
  ASSERT_EQ(second.send(hex("00 22 00 00 00 06 01 03 04 07 00 40")), 12);
  const Bytes to_first = first.receive(9 + 128, 2000ms);
  const Bytes to_second = second.receive(9 + 128, 2000ms);
  const auto both = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);

  ASSERT_EQ(to_first.size(), 9U + 128);
  ASSERT_EQ(to_second.size(), 9U + 128);
  EXPECT_EQ(hex_bytes(std::span(to_first).first(9)), "00 11 00 00 00 83 01 03 80");
  EXPECT_EQ(hex_bytes(std::span(to_second).first(9)), "00 22 00 00 00 83 01 03 80");
  EXPECT_EQ(Bytes(to_first.begin() + 9, to_first.end()), port0);
  EXPECT_EQ(Bytes(to_second.begin() + 9, to_second.end()), port1);
  EXPECT_GE(both, 1.9 * exchange) << "served one after the other, not side by side";
}

using Context = std::unique_ptr<modbus_t, void (*)(modbus_t*)>;

void free_context(modbus_t* ctx) {
  modbus_close(ctx);
  modbus_free(ctx);
}

// libmodbus's TCP client for unit 1, connected (or null).
Context tcp_client(const std::string& host, std::uint16_t port) {
  Context ctx(modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str()), free_context);
  if (!ctx) return ctx;
  modbus_set_slave(ctx.get(), 1);
  modbus_set_response_timeout(ctx.get(), 1, 0);
  if (modbus_connect(ctx.get()) == -1) ctx.reset();
  return ctx;
}

// Drains a port the way tapline does (the count, then up to 64 registers) until `size` bytes
// came or the deadline passed. A failed read is tried again; a lost connection is connected
// anew (after `on_pass`, called once a pass, has done whatever the test does mid-stream).
Bytes drain(const std::string& host, std::uint16_t port, int controller_port, std::size_t size,
            const std::function<void(std::size_t got)>& on_pass = {}) {
  Bytes got;
  Context ctx = tcp_client(host, port);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
    if (on_pass) on_pass(got.size());
    if (!ctx) {
      std::this_thread::sleep_for(20ms);
      ctx = tcp_client(host, port);
      continue;
    }
    std::uint16_t waiting = 0;
    std::array<std::uint16_t, 64> data{};
    const int count_at = tapsim::count_register.at(static_cast<std::size_t>(controller_port));
    if (modbus_read_registers(ctx.get(), count_at, 1, &waiting) != 1) {
      ctx.reset();
      continue;
    }
    if (waiting < 2) continue;
    const int nb = std::min(waiting / 2, 64);
    if (modbus_read_registers(ctx.get(), count_at + 1, nb, data.data()) != nb) {
      ctx.reset();
      continue;
    }
    for (int i = 0; i < nb; ++i) {
      got.push_back(static_cast<std::uint8_t>(data.at(static_cast<std::size_t>(i)) >> 8U));
      got.push_back(static_cast<std::uint8_t>(data.at(static_cast<std::size_t>(i)) & 0xFFU));
    }
  }
  return got;
}

TEST(Bus, TwoLibmodbusClientsDrainBothPortsExactly) {
  tapsim::Controller controller(over_tcp());
  const Bytes port0 = testsupport::pattern(3000, 3);
  const Bytes port1 = testsupport::pattern(2000, 77);
  controller.feed(0, Bytes(port0.begin(), port0.begin() + 1000));
  controller.feed(1, port1);
  controller.start();
  Bytes got1;
  bool fed = false;
  std::thread other([&] { got1 = drain("127.0.0.1", controller.tcp_port(), 1, port1.size()); });
  const Bytes got0 =
      drain("127.0.0.1", controller.tcp_port(), 0, port0.size(), [&](std::size_t got) {
        if (got == 1000 && !fed) controller.feed(0, Bytes(port0.begin() + 1000, port0.end()));
        fed = fed || got == 1000;
      });
  other.join();
  EXPECT_EQ(got0, port0);
  EXPECT_EQ(got1, port1);
}

// ---- faults, as a client of the gateway sees them ----

struct FaultCase {
  Fault fault;
  const char* replies;  // to the data read of 2 registers; "" for none
  std::chrono::milliseconds at_least;
  enum class After { open, reset, closed, silent } after;
  std::size_t waiting, delivered, faulted;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << testsupport::fault_test_name(c.fault);
}

class FaultOverTcp : public testing::TestWithParam<FaultCase> {};

using After = FaultCase::After;
const char* const exception_0b = "00 02 00 00 00 03 01 83 0B";

const std::vector<FaultCase> fault_cases{
    {Fault::none, data_reply_2, 0ms, After::open, 1, 4, 0},
    // The gateway checks the bus: nothing, or a damaged frame, is exception 0x0B.
    {Fault::no_reply, exception_0b, 200ms, After::open, 1, 0, 4},
    {Fault::bad_crc, exception_0b, 0ms, After::open, 1, 0, 4},
    {Fault::truncated, exception_0b, 0ms, After::open, 1, 0, 4},
    {Fault::garbage, exception_0b, 0ms, After::open, 1, 0, 4},
    {Fault::exception, "00 02 00 00 00 03 01 83 04", 0ms, After::open, 5, 0, 0},
    {Fault::wrong_byte_count, "00 02 00 00 00 05 01 03 02 41 42", 0ms, After::open, 1, 0, 4},
    {Fault::late, data_reply_2, 300ms, After::open, 1, 0, 4},
    {Fault::duplicate,
     "00 02 00 00 00 07 01 03 04 41 42 43 44 00 02 00 00 00 07 01 03 04 41 42 43 44", 0ms,
     After::open, 1, 4, 0},
    {Fault::drop, "", 0ms, After::reset, 1, 0, 4},
    {Fault::silent, "", 0ms, After::silent, 5, 0, 0},
    {Fault::restart, "", 0ms, After::closed, 5, 0, 0},
    {Fault::gateway_path, "00 02 00 00 00 03 01 83 0A", 0ms, After::open, 5, 0, 0},
    {Fault::gateway_target, exception_0b, 200ms, After::open, 5, 0, 0},
};

TEST_P(FaultOverTcp, DataReadGetsIt) {
  const FaultCase& c = GetParam();
  tapsim::Controller controller(
      over_tcp({{.port = 0, .target = Target::data, .nth = 1, .fault = c.fault}}));
  controller.feed(0, abcde);
  controller.start();
  const std::uint16_t port = controller.tcp_port();
  RawSocket client("127.0.0.1", port);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.send(hex(data_read_2)), 12);
  EXPECT_EQ(hex_bytes(client.receive(4096, 1000ms, 100ms)), c.replies);
  EXPECT_GE(since(start), c.at_least);
  switch (c.after) {
    case After::open:
    case After::silent:
      EXPECT_FALSE(client.closed());
      // The next request on the same connection: answered, or never again when silent.
      ASSERT_EQ(client.send(hex(count_read_0)), 12);
      if (c.after == After::open) {
        EXPECT_EQ(client.receive(11, 1000ms).size(), 11U);
      } else {
        EXPECT_EQ(hex_bytes(client.receive(11, 500ms)), "");
        EXPECT_FALSE(client.closed()) << "a silent gateway keeps the connection open";
      }
      break;
    case After::reset:
      client.receive(1, 1000ms);
      EXPECT_EQ(client.error(), ECONNRESET);
      break;
    case After::closed:
      client.receive(1, 1000ms);
      EXPECT_TRUE(client.eof());
      break;
  }
  // Another connection is served as ever (after a restart, on the same port).
  ASSERT_TRUE(eventually([&] { return testsupport::accepts_connections("127.0.0.1", port); }));
  RawSocket another("127.0.0.1", port);
  ASSERT_EQ(another.send(hex(count_read_0)), 12);
  EXPECT_EQ(another.receive(11, 1000ms).size(), 11U);
  EXPECT_EQ(controller.restarts(), c.fault == Fault::restart ? 1U : 0U);

  const tapsim::PortAccount account = controller.account(0);
  EXPECT_EQ(account.waiting, c.waiting);
  EXPECT_EQ(account.delivered_bytes, c.delivered);
  EXPECT_EQ(account.faulted_bytes, c.faulted);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultOverTcp, testing::ValuesIn(fault_cases), [](const auto& info) {
  return testsupport::fault_test_name(info.param.fault);
});

TEST(FaultOverTcp, EveryKindThatFitsHasACaseAndTheLinesOnesAreRefused) {
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    const bool has_case = std::any_of(fault_cases.begin(), fault_cases.end(),
                                      [&](const FaultCase& c) { return c.fault == kind.fault; });
    EXPECT_EQ(has_case, kind.medium != tapsim::Medium::serial) << kind.name;
    if (kind.medium != tapsim::Medium::serial) continue;
    tapsim::Options options = over_tcp({{.nth = 1, .fault = kind.fault}});
    try {
      tapsim::Controller controller(options);
      ADD_FAILURE() << kind.name << " accepted over TCP";
    } catch (const tapsim::OptionError& error) {
      EXPECT_EQ(error.option(), tapsim::OptionError::Option::fault);
      EXPECT_NE(error.detail().find("drop"), std::string::npos) << error.detail();
    }
  }
}

// Requests that queued behind a restart go with their connection; the controller's bytes stay,
// the port is listened on again after the outage, and a new connection drains the rest.
TEST(Restart, KeepsTheControllersBytesAndThePort) {
  tapsim::Options options = over_tcp();
  options.hangup_outage = 300ms;
  tapsim::Controller controller(options);
  const Bytes stream = testsupport::pattern(600, 9);
  controller.feed(0, stream);
  controller.start();
  const std::uint16_t port = controller.tcp_port();

  Bytes got = drain("127.0.0.1", port, 0, 256);
  ASSERT_EQ(got.size(), 256U);
  RawSocket client("127.0.0.1", port);
  ASSERT_EQ(client.send(hex(count_read_0)), 12);
  ASSERT_EQ(client.receive(11).size(), 11U) << "served, so accepted";
  controller.restart_gateway();
  client.receive(1, 1000ms);
  EXPECT_TRUE(client.eof()) << "every connection is closed";
  EXPECT_FALSE(testsupport::accepts_connections("127.0.0.1", port)) << "not listening meanwhile";
  EXPECT_EQ(controller.restarts(), 1U);
  EXPECT_EQ(controller.connections(), 0U);
  EXPECT_TRUE(eventually([&] { return testsupport::accepts_connections("127.0.0.1", port); }, 2s));

  const Bytes rest = drain("127.0.0.1", port, 0, stream.size() - got.size());
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, stream);
}

// ---- the built binary ----

class Binary : public testing::TestWithParam<std::string> {};

TEST_P(Binary, ServesTheExactStreamThroughARestartBySighup) {
  const std::string host = GetParam();
  const bool v6 = host.find(':') != std::string::npos;
  const std::string written = v6 ? "[" + host + "]" : host;
  const testsupport::TempDir dir;
  const Bytes stream = testsupport::pattern(4000, 5);
  const std::string feed = dir.file("feed", std::string(stream.begin(), stream.end()));
  testsupport::Child sim({TAPLINE_SIM_BIN, "--tcp", written + ":0", "--baud", "115200",
                          "--gateway-delay", "1", "--port0", feed},
                         -1);
  const std::string address = testsupport::first_line(sim.stdout_pipe());
  const std::string prefix = "tcp://" + written + ":";
  ASSERT_EQ(address.rfind(prefix, 0), 0U) << address << sim.stderr_text();
  const auto port = static_cast<std::uint16_t>(std::stoul(address.substr(prefix.size())));

  bool restarted = false;
  const Bytes got = drain(host, port, 0, stream.size(), [&](std::size_t so_far) {
    if (!restarted && so_far >= 1000) {
      sim.signal(SIGHUP);
      restarted = true;
    }
  });
  EXPECT_TRUE(restarted);
  EXPECT_EQ(got, stream);

  sim.signal(SIGTERM);
  const auto status = sim.wait_for(5000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(sim.stderr_text().find("port 0: delivered 4000, faulted 0, overflow 0, waiting 0"),
            std::string::npos)
      << sim.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Loopback, Binary, testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.index == 0 ? "ipv4" : "ipv6"; });

}  // namespace
