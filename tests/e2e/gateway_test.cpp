// tapline through a Modbus TCP gateway: the simulator playing the gateway on loopback, the real
// tapline connecting to it. The stream comes out exact, a fault of the gateway costs at most the
// reply it hit, one stop signal ends tapline in every state, a port is drained by one tapline
// on this machine, and a gateway that cannot be reached is said truly at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "sim_fixtures.hpp"
#include "stop_case.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using e2e::Sink;
using e2e::stops_by;
using e2e::Tap;
using tapsim::Fault;
using tapsim::Target;

constexpr std::size_t pass_bytes = 128;

tapsim::Options gateway(bool pace = false, const std::string& address = "127.0.0.1:0") {
  tapsim::Options options = pace ? tapsim::Options{} : testsupport::unpaced();
  options.tcp = address;
  options.buffer_limit = std::size_t{1} << 20;
  options.device_baud = 115200;
  options.gateway_timeout = 300ms;
  return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The status line tapline writes on SIGUSR1, once it has written one.
std::string status_line_of(const testsupport::Child& process) {
  process.signal(SIGUSR1);
  std::string text;
  e2e::eventually(
      [&] {
        text = process.stderr_text();
        return text.find('\n') != std::string::npos;
      },
      10s);
  return text;
}

// --- The stream --------------------------------------------------------------------------------

class GatewayStream : public testing::TestWithParam<const char*> {};

TEST_P(GatewayStream, ComesOutExactAndEndsBySignal) {
  Session session(gateway(false, GetParam()));
  const Bytes fed = e2e::random_bytes(100001, 81);  // the odd last byte waits for its partner
  session.controller().feed(0, fed);
  session.start_tapline(0, Sink::pipe, {"9600"});  // accepted, and no concern of the gateway's
  ASSERT_TRUE(session.wait_drained(0, 30s));
  session.tapline().signal(SIGTERM);
  const std::optional<int> status = session.wait_exit(10s);
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_TRUE(e2e::same_bytes(session.output(), Bytes(fed.begin(), std::prev(fed.end()))));
  EXPECT_EQ(session.tapline().stderr_text(), "");
  // Unit 1 on the bus: the controller answers no other.
  for (const e2e::Exchange& exchange : e2e::exchanges(session.controller().trace())) {
    ASSERT_EQ(exchange.request.bytes.at(0), 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, GatewayStream, testing::Values("127.0.0.1:0", "[::1]:0"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "ipv4" : "ipv6");
                         });

TEST(GatewayBothPorts, RunSideBySideOnConnectionsOfTheirOwn) {
  Session session(gateway(true));  // at the bus's timing, so that the two queue at the gateway
  const Bytes fed0 = e2e::random_bytes(6000, 82);
  const Bytes fed1 = e2e::random_bytes(6000, 83);
  session.controller().feed(0, fed0);
  session.controller().feed(1, fed1);
  Tap first(session.link(), 0);
  Tap second(session.link(), 1);
  ASSERT_TRUE(session.wait_drained(0, first, 30s));
  ASSERT_TRUE(session.wait_drained(1, second, 30s));
  EXPECT_EQ(session.controller().connections(), 2U);
  double took = 0;
  ASSERT_TRUE(stops_by(first.process(), SIGTERM, took));
  ASSERT_TRUE(stops_by(second.process(), SIGINT, took));
  EXPECT_TRUE(e2e::same_bytes(first.output(), fed0));
  EXPECT_TRUE(e2e::same_bytes(second.output(), fed1));
}

// --- The gateway restarts ----------------------------------------------------------------------

TEST(GatewayRestart, LosesNothingButTheReplyInFlight) {
  tapsim::Options options = gateway(true);
  options.hangup_outage =
      std::chrono::milliseconds(700);  // refused meanwhile: tapline tries again every 0.5 s
  Session session(options);
  const Bytes fed = e2e::random_bytes(40000, 84);
  session.controller().feed(0, fed);
  session.start_tapline(0);
  for (int restart = 1; restart <= 3; ++restart) {
    const std::size_t before = session.output_size();
    ASSERT_TRUE(e2e::eventually([&] { return session.output_size() > before + 1000; }, 20s));
    session.controller().restart_gateway();
  }
  ASSERT_TRUE(session.wait_drained(0, 30s));
  const tapsim::PortAccount account = session.controller().account(0);
  EXPECT_EQ(account.waiting, 0U);
  EXPECT_LE(account.faulted_bytes, 3 * pass_bytes) << "more than the replies in flight";
  EXPECT_TRUE(e2e::same_bytes(session.output(), account.delivered));
  EXPECT_EQ(account.delivered.size() + account.faulted_bytes, fed.size());
  // One for each restart at least; a connection made in the instant of a restart's shutting
  // down is lost again at once.
  const std::string status = status_line_of(session.tapline());
  const std::size_t at = status.find("; connection re-opened ");
  ASSERT_NE(at, std::string::npos) << status;
  EXPECT_GE(std::stoul(status.substr(at + 23)), 3U) << status;
}

// --- One fault of the gateway ------------------------------------------------------------------

struct FaultCase {
  const char* name;
  Fault fault;
  Target target;
  std::chrono::milliseconds late;  // how late a late reply comes
  const char* in_status;           // the status line's figures after it
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name << ": " << tapsim::fault_name(c.fault) << ", then \"" << c.in_status << "\"";
}

class GatewayFault : public testing::TestWithParam<FaultCase> {};

// Eight passes' worth waiting, the fault on the third count or data read: the bytes of that
// reply, if it carried any, are all that is lost, and every read after it is in step again.
TEST_P(GatewayFault, CostsAtMostItsReplyAndTaplineCarriesOn) {
  const FaultCase& c = GetParam();
  tapsim::Options options = gateway();
  options.late_delay = c.late;
  options.schedule = {{.port = 0, .target = c.target, .nth = 3, .fault = c.fault}};
  Session session(options);
  const Bytes fed = e2e::random_bytes(8 * pass_bytes, 85);
  session.controller().feed(0, fed);
  session.start_tapline(0);

  ASSERT_TRUE(session.wait_settled(0, 20s)) << e2e::trace_excerpt(session.controller().trace());
  const tapsim::PortAccount account = session.controller().account(0);
  const bool loses =
      c.target == Target::data && tapsim::kind_of(c.fault).data == tapsim::DataFate::faulted;
  EXPECT_EQ(account.faulted_bytes, loses ? pass_bytes : 0U);
  EXPECT_TRUE(
      e2e::same_bytes(session.output(), e2e::without(fed, 2 * pass_bytes, loses ? pass_bytes : 0)));
  EXPECT_EQ(account.waiting, 0U);
  const auto exchanges = e2e::exchanges(session.controller().trace());
  EXPECT_TRUE(std::any_of(exchanges.begin(), exchanges.end(), [&](const e2e::Exchange& e) {
    return e.has_fault(tapsim::fault_name(c.fault));
  })) << "the fault never happened";

  const std::string status = status_line_of(session.tapline());
  EXPECT_NE(status.find(c.in_status), std::string::npos) << status;
  // Polling went on after it, answered again.
  EXPECT_NE(status.find("controller answering, gateway answering\n"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GatewayFault,
    testing::Values(
        // Past the response timeout, within the wait that follows it: drained there.
        FaultCase{"late_on_count", Fault::late, Target::count, 2200ms,
                  "1 no reply from the gateway, 0 bad reply, 0 controller not reached"},
        FaultCase{"late_on_data", Fault::late, Target::data, 2200ms,
                  "1 no reply from the gateway, 0 bad reply, 0 controller not reached"},
        // Later still: it comes after the next request went out, and is thrown away there (with
        // that request's reply, if it is already behind it).
        FaultCase{"very_late_on_data", Fault::late, Target::data, 4000ms,
                  "1 no reply from the gateway"},
        // The second copy is thrown away before the next request, or refused for its
        // transaction id: counted as a bad reply then.
        FaultCase{"duplicate_on_data", Fault::duplicate, Target::data, 0ms,
                  "0 no reply from the gateway"},
        FaultCase{"drop_on_count", Fault::drop, Target::count, 0ms,
                  "0 no reply from the gateway, 0 bad reply, 0 controller not reached by the "
                  "gateway; connection re-opened 1 times"},
        FaultCase{"drop_on_data", Fault::drop, Target::data, 0ms, "connection re-opened 1 times"},
        FaultCase{"exception_0B_on_data", Fault::gateway_target, Target::data, 0ms,
                  "0 no reply from the gateway, 0 bad reply, 1 controller not reached"},
        FaultCase{"exception_0A_on_count", Fault::gateway_path, Target::count, 0ms,
                  "0 no reply from the gateway, 0 bad reply, 1 controller not reached"},
        FaultCase{"controller_silent_on_data", Fault::no_reply, Target::data, 0ms,
                  "0 no reply from the gateway, 0 bad reply, 1 controller not reached"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// --- Which of the two does not answer ----------------------------------------------------------

struct SilenceCase {
  const char* name;
  Fault fault;
  const char* status_end;
  const char* gateway_answering;  // the metric's value
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.name << " silent: " << tapsim::fault_name(c.fault);
}

class GatewaySilence : public testing::TestWithParam<SilenceCase> {};

TEST_P(GatewaySilence, StatusAndMetricsTellTheBusFromTheNetwork) {
  const SilenceCase& c = GetParam();
  tapsim::Options options = gateway();
  options.random_faults = {{c.fault, 1.0}};
  Session session(options);
  testsupport::TempDir dir;
  const std::string metrics = dir / "tapline.prom";
  Tap tap(session.link(), 0, {}, {"/usr/bin/env", "TAPLINE_METRICS=" + metrics});
  ASSERT_TRUE(e2e::eventually(
      [&] { return read_text(metrics).find("tapline_failed_reads_total") != std::string::npos; },
      10s));
  std::this_thread::sleep_for(4500ms);  // a few failed reads, whichever kind

  const std::string status = status_line_of(tap.process());
  EXPECT_TRUE(status.ends_with(c.status_end)) << status;
  const std::string text = read_text(metrics);
  const testsupport::Finished checked =
      testsupport::run({"/bin/sh", "-c", std::string(PROMTOOL) + " check metrics < " + metrics});
  EXPECT_TRUE(checked.exited() && checked.exit_code() == 0 && checked.out.empty())
      << "promtool: " << checked.out << checked.err;
  const std::string labels = R"({device=")" + session.link() + R"(",port="0"})";
  EXPECT_NE(text.find("tapline_gateway_answering" + labels + " " + c.gateway_answering + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tapline_controller_answering" + labels + " 0\n"), std::string::npos) << text;
  const bool exceptions = c.fault == Fault::gateway_target;
  const std::string counted = "tapline_failed_reads_total{device=\"" + session.link() +
                              R"(",port="0",reason=")" +
                              (exceptions ? "gateway_exception" : "no_reply") + "\"} 0\n";
  EXPECT_EQ(text.find(counted), std::string::npos) << "nothing counted where expected\n" << text;
  double took = 0;
  EXPECT_TRUE(stops_by(tap.process(), SIGTERM, took));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GatewaySilence,
    testing::Values(SilenceCase{"controller_behind_gateway", Fault::gateway_target,
                                "controller not answering, gateway answering\n", "1"},
                    SilenceCase{"gateway", Fault::silent,
                                "controller not answering, gateway not answering\n", "0"}),
    [](const testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

TEST(GatewaySilent, IsLeftForANewConnectionWithinSeconds) {
  tapsim::Options options = gateway();
  // That connection never answers again from its second count read on; a new one is answered.
  options.schedule = {{.port = 0, .target = Target::count, .nth = 2, .fault = Fault::silent}};
  Session session(options);
  const Bytes fed = e2e::random_bytes(4 * pass_bytes, 86);
  session.start_tapline(0);
  ASSERT_TRUE(e2e::eventually(
      [&] { return e2e::event_time(session.controller().trace(), "connection 1").has_value(); },
      10s));
  session.controller().feed(0, fed);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(session.wait_drained(0, 20s));
  const double recovered = seconds_since(start);
  std::cout << "silent gateway left after " << recovered << " s\n";
  EXPECT_LT(recovered, 10.0);
  EXPECT_TRUE(e2e::same_bytes(session.output(), fed));
  EXPECT_NE(status_line_of(session.tapline()).find("connection re-opened 1 times"),
            std::string::npos);
}

// --- One stop signal, in every state -----------------------------------------------------------

// A listener whose queue of connections is full: the kernel drops further connection requests,
// so connecting to it never completes. Or, with room, one that accepts and never answers.
class Listener {
 public:
  explicit Listener(bool full) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own casts
    if (fd_ == -1 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == -1 ||
        listen(fd_, full ? 0 : 16) == -1 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // With a backlog of 0, one connection fills the queue.
    for (int i = 0; full && i < 2; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // In progress, and never to be completed: the point of it.
      (void)connect(client, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(client);
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    std::this_thread::sleep_for(100ms);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    for (const int fd : fillers_) close(fd);
    close(fd_);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

enum class State { connecting, accepted_never_answers, waiting_for_reply, between_tries, silent };

using GatewayStop = e2e::StopTest<State>;

TEST_P(GatewayStop, EndsItWithin3SecondsWithEveryTakenByteWritten) {
  const e2e::StopCase<State>& c = GetParam();
  tapsim::Options options = gateway(true);
  if (c.state == State::waiting_for_reply) options.gateway_delay_ms = 1000;  // slow answers
  if (c.state == State::silent) options.random_faults = {{Fault::silent, 1.0}};
  if (c.state == State::between_tries) options.hangup_outage = std::chrono::minutes(1);
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(20000, 87));
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Tap> tap;
  if (c.state == State::connecting || c.state == State::accepted_never_answers) {
    listener = std::make_unique<Listener>(c.state == State::connecting);
    tap = std::make_unique<Tap>(listener->url(), 0);
  } else {
    tap = std::make_unique<Tap>(session.link(), 0);
  }
  if (c.state == State::waiting_for_reply || c.state == State::between_tries) {
    ASSERT_TRUE(e2e::eventually([&] { return tap->output_size() > 0; }, 20s));
  }
  if (c.state == State::between_tries) session.controller().restart_gateway();
  // Into the state: a second or so of it, at a moment that differs from run to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(800 + std::random_device{}() % 800));

  double took = 0;
  ASSERT_TRUE(stops_by(tap->process(), c.signal, took));
  EXPECT_TRUE(e2e::ended_within(c.name, took, 3.0));
  EXPECT_TRUE(e2e::same_bytes(tap->output(), session.controller().account(0).delivered));
  EXPECT_EQ(tap->process().stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    States, GatewayStop,
    testing::Values(e2e::StopCase<State>{"connecting_sigint", State::connecting, SIGINT},
                    e2e::StopCase<State>{"connecting_sigterm", State::connecting, SIGTERM},
                    e2e::StopCase<State>{"accepted_never_answers", State::accepted_never_answers,
                                         SIGINT},
                    e2e::StopCase<State>{"waiting_for_reply", State::waiting_for_reply, SIGTERM},
                    e2e::StopCase<State>{"between_tries", State::between_tries, SIGINT},
                    e2e::StopCase<State>{"silent_gateway", State::silent, SIGTERM}),
    e2e::StopCaseName{});

// --- One tapline a port, on this machine -------------------------------------------------------

TEST(GatewayTakenPort, ASecondTaplineIsRefusedBeforeItConnectsWhicheverWayTheGatewayIsWritten) {
  Session session(gateway(true));
  session.controller().feed(0, e2e::random_bytes(3000, 88));
  session.controller().feed(1, e2e::random_bytes(3000, 89));
  const std::string port = std::to_string(session.controller().tcp_port());
  Tap first(session.link(), 0);
  ASSERT_TRUE(e2e::eventually([&] { return first.output_size() > 0; }, 10s));

  const std::string expected = "ERROR Port 0 on tcp://localhost:" + port +
                               " (gateway 127.0.0.1:" + port +
                               ") is already drained by another tapline\n";
  // Another user, as two service instances are: the claim holds across users too.
  for (const std::vector<std::string>& as : std::vector<std::vector<std::string>>{
           {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}}) {
    std::vector<std::string> argv = as;
    argv.insert(argv.end(), {e2e::built_tapline(), "tcp://localhost:" + port, "0"});
    const testsupport::Finished second = testsupport::run(argv);
    EXPECT_TRUE(second.exited() && second.exit_code() == 255) << second.wait_status;
    EXPECT_EQ(second.err, expected);
    EXPECT_EQ(second.out, "");
  }
  EXPECT_FALSE(e2e::event_time(session.controller().trace(), "connection 2").has_value())
      << "the refused tapline connected to the gateway";

  // The other port runs beside it, on a connection of its own.
  Tap other(session.link(), 1);
  ASSERT_TRUE(session.wait_drained(1, other, 20s));
  ASSERT_TRUE(session.wait_drained(0, first, 20s));

  // The claim goes with its holder, however it ends.
  first.process().signal(SIGKILL);
  ASSERT_TRUE(first.process().wait_for(10s));
  session.controller().feed(0, e2e::random_bytes(500, 90));
  Tap third("tcp://localhost:" + port, 0);
  ASSERT_TRUE(e2e::eventually([&] { return third.output_size() >= 500; }, 10s))
      << third.process().stderr_text();
}

// --- A gateway that cannot be reached at start -------------------------------------------------

// A port on loopback that nothing listens on, held so that nothing else takes it meanwhile.
class ClosedPort {
 public:
  explicit ClosedPort(int family) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);  // NOLINT: sockets API
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);  // NOLINT: sockets API
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    }
    auto* any = reinterpret_cast<sockaddr*>(&storage);  // NOLINT: sockets API
    if (fd_ == -1 || bind(fd_, any, length) == -1 || getsockname(fd_, any, &length) == -1) {
      throw std::runtime_error("cannot bind on loopback");
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(GatewayStartUp, AGatewayThatCannotBeReachedIsSaidTruly) {
  const ClosedPort closed4(AF_INET);
  const ClosedPort closed6(AF_INET6);
  const Listener full(true);
  // A label longer than 63 characters: no name can have it, and the resolver says so without
  // asking any server, so the case does not depend on the network.
  const std::string unknown = std::string(70, 'x') + ".example";
  struct Case {
    std::string target;
    std::string err;
    double at_most;  // seconds
  };
  const std::vector<Case> cases{
      {"tcp://" + unknown, "ERROR Connection failed: Unknown host " + unknown + "\n", 2},
      {"tcp://127.0.0.1:" + closed4.port(), "ERROR Connection failed: Connection refused\n", 2},
      {"tcp://[::1]:" + closed6.port(), "ERROR Connection failed: Connection refused\n", 2},
      {"tcp://localhost:" + closed4.port(), "ERROR Connection failed: Connection refused\n", 2},
      {full.url(), "ERROR Connection failed: Connection timed out\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto start = std::chrono::steady_clock::now();
    const testsupport::Finished done = testsupport::run({e2e::built_tapline(), c.target, "1"});
    EXPECT_LT(seconds_since(start), c.at_most);
    EXPECT_TRUE(done.exited() && done.exit_code() == 255) << done.wait_status;
    EXPECT_EQ(done.err, c.err);
    EXPECT_EQ(done.out, "");
  }
}

}  // namespace
