// tapline against a controller and a line that misbehave: each fault costs the bytes of the
// reply it hit and no more, and tapline carries on, through hang-ups and stale replies too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "sim_fixtures.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Exchange;
using e2e::RequestKind;
using e2e::Session;
using e2e::Sink;
using tapsim::Fault;
using tapsim::Target;
using testsupport::unpaced;

constexpr std::size_t pass_bytes = 128;

// Whether a data reply with this fault takes its bytes out of the controller without handing
// them to the client: every fault but those that leave one intact reply, and an exception,
// which carries no data and leaves the bytes waiting.
bool loses_its_data(Fault fault) {
  return tapsim::kind_of(fault).data == tapsim::DataFate::faulted;
}

std::string test_name(std::string_view text) {
  std::string name(text);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

void record(const std::string& key, double seconds) {
  std::cout << key << ": " << seconds << " s\n";
  testing::Test::RecordProperty(key, std::to_string(seconds));
}

// --- One fault of each kind, on a count read and on a data read ------------------------------

struct FaultCase {
  Fault fault;
  Target target;
  // By default eight passes' worth waiting, the fault on the third count or data read; a
  // single register's worth makes every reply the same length as a count reply.
  std::size_t waiting = 8 * pass_bytes;
  unsigned nth = 3;
};

void check_one_fault(const FaultCase& c, tapsim::Options options,
                     const std::vector<std::string>& rate) {
  options.buffer_limit = std::size_t{1} << 16;
  options.schedule = {{.port = 0, .target = c.target, .nth = c.nth, .fault = c.fault}};
  Session session(options);
  const Bytes fed = e2e::random_bytes(c.waiting, 21);
  session.controller().feed(0, fed);
  session.start_tapline(0, Sink::file, rate);

  EXPECT_TRUE(session.wait_settled(0, 15s)) << e2e::trace_excerpt(session.controller().trace());
  const tapsim::PortAccount account = session.controller().account(0);
  // Each data read takes a full pass while there is one, so the nth starts at byte 128 (n - 1).
  const std::size_t pass_start = (c.nth - 1) * pass_bytes;
  const std::size_t lost = c.target == Target::data && loses_its_data(c.fault)
                               ? std::min(pass_bytes, fed.size() - pass_start)
                               : 0;
  EXPECT_EQ(account.faulted_bytes, lost);
  const Bytes expected = e2e::without(fed, pass_start, lost);
  EXPECT_TRUE(e2e::same_bytes(account.delivered, expected));
  EXPECT_TRUE(e2e::same_bytes(session.output(), expected));
  EXPECT_EQ(account.waiting, 0U);
  EXPECT_TRUE(session.running());

  const auto exchanges = e2e::exchanges(session.controller().trace());
  if (c.fault != Fault::none) {
    const auto name = tapsim::fault_name(c.fault);
    const auto hit = std::find_if(exchanges.begin(), exchanges.end(),
                                  [&](const Exchange& e) { return e.has_fault(name); });
    ASSERT_NE(hit, exchanges.end()) << "the fault never happened";
    EXPECT_EQ(hit->kind, c.target == Target::data ? RequestKind::data : RequestKind::count);
  }
  // A late reply may land in a later exchange, where the trace cannot tell whose reply it is.
  EXPECT_TRUE(e2e::follows_request_pattern(exchanges, 0, c.fault != Fault::late));
}

std::string name_of(const FaultCase& c) {
  return test_name(tapsim::fault_name(c.fault)) +
         (c.target == Target::data ? "_on_data" : "_on_count") +
         (c.waiting == FaultCase{}.waiting ? ""
                                           : "_with_" + std::to_string(c.waiting) + "_waiting");
}

std::string case_name(const testing::TestParamInfo<FaultCase>& info) {
  return name_of(info.param);
}

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << tapsim::fault_name(c.fault) << " on the " << (c.target == Target::data ? "data" : "count")
      << " read number " << c.nth << ", " << c.waiting << " bytes waiting";
}

class OneFault : public testing::TestWithParam<FaultCase> {};

TEST_P(OneFault, CostsExactlyTheBytesOfThatReply) {
  check_one_fault(GetParam(), unpaced(), {});
}

std::vector<FaultCase> every_fault_on_both_reads() {
  std::vector<FaultCase> cases;
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    std::string why;  // the gateway's kinds are for the gateway's tests
    if (!tapsim::fits_medium(kind.fault, false, why)) continue;
    cases.push_back({kind.fault, Target::count});
    cases.push_back({kind.fault, Target::data});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneFault, testing::ValuesIn(every_fault_on_both_reads()),
                         case_name);

// The same for the faults that leave a stale reply, on a line with real timing: there a reply
// arrives while the client already waits for the next one, which is where a client gets out of
// step with the controller for good.
class StaleReply : public testing::TestWithParam<FaultCase> {};

TEST_P(StaleReply, BackInStepWithNothingLostOnAPacedLine) {
  check_one_fault(GetParam(), tapsim::Options{}, {"115200"});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StaleReply,
    testing::Values(FaultCase{Fault::late, Target::count}, FaultCase{Fault::late, Target::data},
                    FaultCase{Fault::duplicate, Target::count},
                    FaultCase{Fault::duplicate, Target::data},
                    // With two bytes waiting a data reply has the shape of a count reply, so a
                    // stale one is not told apart by its length.
                    FaultCase{Fault::late, Target::count, 2, 1},
                    FaultCase{Fault::late, Target::data, 2, 1},
                    FaultCase{Fault::duplicate, Target::count, 2, 1},
                    FaultCase{Fault::duplicate, Target::data, 2, 1}),
    case_name);

// --- Hang-ups --------------------------------------------------------------------------------

// When the first good data reply after `since` went out.
std::optional<double> first_delivery_after(const std::vector<Exchange>& exchanges, double since) {
  const auto delivery = std::find_if(exchanges.begin(), exchanges.end(), [&](const Exchange& e) {
    return e.request.seconds > since && e.delivered_data();
  });
  if (delivery == exchanges.end()) return std::nullopt;
  return delivery->accepted_reply()->seconds;
}

struct OutageCase {
  const char* name;
  std::chrono::milliseconds outage;  // how long the device is gone
};

void PrintTo(const OutageCase& c, std::ostream* os) {
  *os << c.name << ": gone for " << c.outage.count() << " ms";
}

class HangupWhileWaiting : public testing::TestWithParam<OutageCase> {};

TEST_P(HangupWhileWaiting, ReconnectsAndLosesOnlyTheReplyInFlight) {
  const OutageCase& c = GetParam();
  constexpr unsigned nth = 4;
  tapsim::Options options = unpaced(std::size_t{1} << 16);
  options.hangup_outage = c.outage;
  options.schedule = {{.port = 0, .target = Target::data, .nth = nth, .fault = Fault::hangup}};
  Session session(options);
  const Bytes fed = e2e::random_bytes(16 * pass_bytes, 22);
  session.controller().feed(0, fed);
  session.start_tapline(0, Sink::file);

  ASSERT_TRUE(session.wait_settled(0, 20s));
  EXPECT_TRUE(session.running()) << "tapline must go on without a restart";
  const tapsim::PortAccount account = session.controller().account(0);
  EXPECT_EQ(account.faulted_bytes, pass_bytes);
  const Bytes expected = e2e::without(fed, (nth - 1) * pass_bytes, pass_bytes);
  EXPECT_TRUE(e2e::same_bytes(session.output(), expected));
  EXPECT_TRUE(e2e::same_bytes(account.delivered, expected));

  const auto trace = session.controller().trace();
  const auto exchanges = e2e::exchanges(trace);
  EXPECT_TRUE(e2e::follows_request_pattern(exchanges, 0));
  // The line goes when the controller gives up the reply; the new device may appear before
  // the hang-up event (at once) or after it (after an outage).
  const auto hangup_reply = std::find_if(trace.begin(), trace.end(), [](const auto& e) {
    return e.direction == tapsim::Direction::reply && e.note == tapsim::fault_name(Fault::hangup);
  });
  ASSERT_NE(hangup_reply, trace.end());
  const double hung_up = hangup_reply->seconds;
  const auto back = e2e::event_time(trace, "device ", hung_up);
  ASSERT_TRUE(back) << "the device never came back";
  const auto resumed = first_delivery_after(exchanges, hung_up);
  ASSERT_TRUE(resumed);
  record(std::string("resume_after_hangup_while_waiting_") + c.name, *resumed - hung_up);
  record(std::string("resume_after_device_back_") + c.name, *resumed - *back);
}

INSTANTIATE_TEST_SUITE_P(Outages, HangupWhileWaiting,
                         testing::Values(OutageCase{"device_back_at_once", 0ms},
                                         OutageCase{"device_gone_for_1200ms", 1200ms}),
                         [](const testing::TestParamInfo<OutageCase>& info) {
                           return std::string(info.param.name);
                         });

std::size_t pipe_capacity() {
  std::array<int, 2> fds{};
  if (pipe(fds.data()) == -1) return 0;
  const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
  close(fds[0]);
  close(fds[1]);
  return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

TEST(HangupAfterReply, WhileTaplineIsBlockedWritingItReopensTheLine) {
  // tapline writes each pass at once, so the pass after a full pipe's worth blocks it: the
  // line hangs up right after that pass's reply.
  const std::size_t capacity = pipe_capacity();
  ASSERT_GT(capacity, 0U);
  ASSERT_EQ(capacity % pass_bytes, 0U);
  const auto blocking_pass = static_cast<unsigned>(capacity / pass_bytes + 1);
  tapsim::Options options = unpaced(std::size_t{1} << 20);
  options.schedule = {{.port = 0,
                       .target = Target::data,
                       .nth = blocking_pass,
                       .fault = Fault::hangup_after_reply}};
  Session session(options);
  const Bytes fed = e2e::random_bytes(capacity * 3, 23);
  session.controller().feed(0, fed);
  session.start_tapline(0, Sink::held_pipe);

  ASSERT_TRUE(e2e::eventually(
      [&] { return e2e::event_time(session.controller().trace(), "hangup").has_value(); }, 10s));
  // Blocked: no request goes out, and the pipe holds all it can.
  const std::size_t requests_at_hangup = e2e::exchanges(session.controller().trace()).size();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(e2e::exchanges(session.controller().trace()).size(), requests_at_hangup)
      << "tapline was not blocked writing when the line hung up";
  int pending = 0;
  ASSERT_EQ(ioctl(session.tapline().stdout_pipe(), FIONREAD, &pending), 0);
  EXPECT_EQ(static_cast<std::size_t>(pending), capacity);

  const std::size_t before = session.controller().account(0).delivered.size();
  EXPECT_EQ(before, blocking_pass * pass_bytes);
  const auto released = std::chrono::steady_clock::now();
  session.release_pipe();
  ASSERT_TRUE(e2e::eventually(
      [&] { return session.controller().account(0).delivered.size() > before; }, 10s, 1ms))
      << "tapline did not resume after the line came back";
  const double resume =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  record("resume_after_hangup_after_reply_from_unblocking", resume);

  ASSERT_TRUE(session.wait_settled(0, 20s));
  EXPECT_TRUE(session.running());
  const tapsim::PortAccount account = session.controller().account(0);
  EXPECT_EQ(account.faulted_bytes, 0U);
  EXPECT_TRUE(e2e::same_bytes(account.delivered, fed));
  EXPECT_TRUE(e2e::same_bytes(session.output(), fed));
  EXPECT_TRUE(e2e::follows_request_pattern(e2e::exchanges(session.controller().trace()), 0));
}

// --- Resynchronisation -----------------------------------------------------------------------

TEST(Resync, StaleReplyWaitingOnTheLineWhenTaplineStarts) {
  // A tapline is killed while it waits for a late data reply; the reply lands on the line
  // with nobody reading, and the next tapline finds it there.
  constexpr unsigned nth = 2;
  tapsim::Options options = unpaced(std::size_t{1} << 16);
  options.schedule = {{.port = 0, .target = Target::data, .nth = nth, .fault = Fault::late}};
  Session session(options);
  const Bytes fed = e2e::random_bytes(12 * pass_bytes, 24);
  session.controller().feed(0, fed);

  session.start_tapline(0, Sink::file);
  const auto late_name = tapsim::fault_name(Fault::late);
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto exchanges = e2e::exchanges(session.controller().trace());
        return std::count_if(exchanges.begin(), exchanges.end(),
                             [](const Exchange& e) { return e.kind == RequestKind::data; }) == nth;
      },
      10s, 1ms));
  session.tapline().signal(SIGKILL);
  ASSERT_TRUE(session.wait_exit(5s));
  Bytes output = session.output();
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto trace = session.controller().trace();
        return std::any_of(trace.begin(), trace.end(), [&](const tapsim::TraceEntry& e) {
          return e.direction == tapsim::Direction::reply && e.note == late_name;
        });
      },
      5s));

  session.start_tapline(0, Sink::file);
  EXPECT_TRUE(e2e::eventually(
      [&] {
        const tapsim::PortAccount account = session.controller().account(0);
        return account.waiting == 0 &&
               output.size() + session.output_size() >= account.delivered.size();
      },
      15s))
      << e2e::trace_excerpt(session.controller().trace());
  EXPECT_TRUE(session.wait_settled(0, 15s, output.size()));
  const Bytes second_output = session.output();
  output.insert(output.end(), second_output.begin(), second_output.end());
  const tapsim::PortAccount account = session.controller().account(0);
  EXPECT_TRUE(e2e::same_bytes(output, account.delivered));
  EXPECT_TRUE(e2e::same_bytes(account.delivered, e2e::without(fed, pass_bytes, pass_bytes)));
  EXPECT_EQ(account.faulted_bytes, pass_bytes);
}

}  // namespace
