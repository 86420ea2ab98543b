// tapline against the controller simulator over a pseudo-terminal: the stream that comes out,
// and the requests that go in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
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
using testsupport::unpaced;

std::size_t count_of(const std::vector<Exchange>& exchanges, RequestKind kind) {
  return static_cast<std::size_t>(std::count_if(exchanges.begin(), exchanges.end(),
                                                [&](const Exchange& e) { return e.kind == kind; }));
}

// --- The stream invariant --------------------------------------------------------------------

TEST(StreamInvariant, MegabyteArrivesIntactThroughEveryFaultKind) {
  std::vector<Fault> kinds;
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    // A serial line's: the gateway's kinds are for the gateway's tests.
    std::string why;
    if (kind.fault != Fault::none && tapsim::fits_medium(kind.fault, false, why)) {
      kinds.push_back(kind.fault);
    }
  }
  tapsim::Options options = unpaced(std::size_t{2} << 20);
  options.seed = 20240611;
  // Faults that fail a read cost the client time (a timeout of about a second, or a pause to
  // let the line settle), so they are kept rare to keep the run short; a duplicate costs
  // nothing and is frequent.
  for (const Fault kind : kinds) {
    double rate = 0.0001;
    if (kind == Fault::duplicate) rate = 0.002;
    if (kind == Fault::no_reply || kind == Fault::truncated || kind == Fault::late) rate = 0.00003;
    options.random_faults.push_back({kind, rate});
  }
  // And each kind hits a data read at least once, whatever the random draw.
  unsigned nth = 150;
  for (const Fault kind : kinds) {
    options.schedule.push_back(
        {.port = 0, .target = tapsim::Target::data, .nth = nth, .fault = kind});
    nth += 600;
  }
  Session session(options);

  // An odd length: the last byte must wait for a partner.
  const Bytes fed = e2e::random_bytes((std::size_t{1} << 20) + 1, 1);
  const Bytes other_port = e2e::random_bytes(3000, 2);
  session.controller().feed(0, fed);
  session.controller().feed(1, other_port);
  const auto started = std::chrono::steady_clock::now();
  session.start_tapline(0, Sink::pipe);

  EXPECT_TRUE(session.wait_drained(0, 60s) && session.wait_settled(0, 20s))
      << "the stream did not drain; " << e2e::trace_excerpt(session.controller().trace(), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "1 MiB through the fault mix in " << seconds << " s\n";

  tapsim::PortAccount account = session.controller().account(0);
  EXPECT_TRUE(e2e::same_bytes(session.output(), account.delivered));
  EXPECT_EQ(account.overflow_bytes, 0U);
  EXPECT_EQ(account.delivered.size() + account.faulted_bytes + account.waiting, fed.size());
  EXPECT_EQ(account.waiting, 1U) << "the odd last byte waits for a second one";
  EXPECT_LT(account.faulted_bytes, fed.size() / 20) << "faults cost far more than their replies";

  const auto exchanges = e2e::exchanges(session.controller().trace());
  EXPECT_TRUE(e2e::follows_request_pattern(exchanges, 0, /*strict=*/false));
  std::cout << exchanges.size() << " requests; faults:";
  for (const Fault kind : kinds) {
    const auto name = tapsim::fault_name(kind);
    const auto hits = std::count_if(exchanges.begin(), exchanges.end(),
                                    [&](const Exchange& e) { return e.has_fault(name); });
    std::cout << ' ' << name << ' ' << hits;
    EXPECT_GT(hits, 0) << name << " never happened";
  }
  std::cout << '\n';

  const std::uint64_t faulted_before = account.faulted_bytes;
  const Bytes partner{0x5A};
  session.controller().feed(0, partner);
  ASSERT_TRUE(session.wait_drained(0, 20s));
  ASSERT_TRUE(session.wait_settled(0, 20s));
  account = session.controller().account(0);
  EXPECT_EQ(account.waiting, 0U);
  const Bytes output = session.output();
  EXPECT_TRUE(e2e::same_bytes(output, account.delivered));
  if (account.faulted_bytes == faulted_before) {  // unless a random fault took the pair
    EXPECT_TRUE(e2e::same_bytes(Bytes(std::prev(output.end(), 2), output.end()),
                                Bytes{fed.back(), partner.front()}));
  }
  EXPECT_TRUE(session.running());
  EXPECT_EQ(session.tapline().stderr_text(), "") << "tapline reports nothing about faults";

  const tapsim::PortAccount untouched = session.controller().account(1);
  EXPECT_TRUE(untouched.delivered.empty());
  EXPECT_EQ(untouched.waiting, other_port.size());
  EXPECT_EQ(untouched.count_requests + untouched.data_requests, 0U);
}

// --- The request pattern ---------------------------------------------------------------------

TEST(WirePattern, CountReadFirstAndDataOnlyAfterACountOfTwoOrMore) {
  tapsim::Options options = unpaced(std::size_t{1} << 16);
  options.schedule = {
      // The very first count read fails: no data read may follow it.
      {.port = 0, .target = tapsim::Target::count, .nth = 1, .fault = Fault::no_reply},
      // Failed data reads: the next request must be a count read.
      {.port = 0, .target = tapsim::Target::data, .nth = 4, .fault = Fault::bad_crc},
      {.port = 0, .target = tapsim::Target::data, .nth = 9, .fault = Fault::exception},
  };
  Session session(options);
  session.start_tapline(0, Sink::file);

  // Chunks of every size from a lone byte to several passes, each once tapline has caught up,
  // so that the counts it sees are odd, even, under and over 128.
  const std::vector<std::size_t> chunks{1,   1,   2,   3,  5, 127, 128,  129, 130, 255,
                                        256, 257, 300, 64, 1, 7,   1000, 9,   2,   4};
  Bytes fed;
  std::uint64_t seed = 10;
  for (const std::size_t size : chunks) {
    const Bytes chunk = e2e::random_bytes(size, ++seed);
    fed.insert(fed.end(), chunk.begin(), chunk.end());
    session.controller().feed(0, chunk);
    ASSERT_TRUE(session.wait_drained(0, 10s)) << "after a chunk of " << size;
  }
  const tapsim::PortAccount account = session.controller().account(0);
  EXPECT_TRUE(e2e::same_bytes(session.output(), account.delivered));
  EXPECT_EQ(account.delivered.size() + account.faulted_bytes + account.waiting, fed.size());

  const auto exchanges = e2e::exchanges(session.controller().trace());
  EXPECT_TRUE(e2e::follows_request_pattern(exchanges, 0));
  // The run went through the situations the pattern is about.
  auto seen = [&](auto predicate) {
    return std::any_of(exchanges.begin(), exchanges.end(), predicate);
  };
  EXPECT_TRUE(seen([](const Exchange& e) { return e.count() == 1; }));
  EXPECT_TRUE(seen([](const Exchange& e) { return e.count() > 128; }));
  EXPECT_TRUE(seen([](const Exchange& e) { return e.kind == RequestKind::data && e.faulted(); }));
  EXPECT_TRUE(
      seen([](const Exchange& e) { return e.kind == RequestKind::data && e.quantity == 64; }));
  EXPECT_EQ(exchanges.front().kind, RequestKind::count);
  EXPECT_TRUE(exchanges.front().faulted());
}

TEST(WirePattern, SilentControllerIsPolledAboutOnceASecond) {
  tapsim::Options options;  // paced: the gaps between requests are the point here
  options.random_faults = {{Fault::no_reply, 1.0}};
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(300, 3));
  session.start_tapline(0, Sink::file);

  ASSERT_TRUE(e2e::eventually([&] { return !session.controller().trace().empty(); }, 5s));
  std::this_thread::sleep_for(5200ms);  // the window that is measured
  const auto exchanges = e2e::exchanges(session.controller().trace());
  ASSERT_GE(exchanges.size(), 2U);
  // Requests per second between the first and the last one seen, so that the window's edges
  // do not round the figure up.
  const double span = exchanges.back().request.seconds - exchanges.front().request.seconds;
  const double per_second = static_cast<double>(exchanges.size() - 1) / span;
  std::cout << "silent controller: " << per_second << " count reads a second\n";
  EXPECT_GE(per_second, 0.6);
  EXPECT_LE(per_second, 1.4);
  EXPECT_EQ(count_of(exchanges, RequestKind::data), 0U);
  EXPECT_TRUE(e2e::follows_request_pattern(exchanges, 0));
  EXPECT_EQ(session.output_size(), 0U);
  EXPECT_EQ(session.controller().account(0).waiting, 300U);
  EXPECT_TRUE(session.running());
  EXPECT_EQ(session.tapline().stderr_text(), "");
}

// --- Counts at the edges ---------------------------------------------------------------------

struct CountCase {
  const char* name;
  Bytes first;                      // waiting when tapline starts
  Bytes second;                     // fed once tapline has done all it can with the first
  std::vector<unsigned> registers;  // the data reads expected, in order
  std::size_t left_waiting;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.name << ": " << c.first.size() << " bytes waiting, then " << c.second.size()
      << ", leaving " << c.left_waiting;
}

class CountEdge : public testing::TestWithParam<CountCase> {};

TEST_P(CountEdge, ReadsWhatTheCountAllowsAndNoMore) {
  const CountCase& c = GetParam();
  Session session(unpaced(std::size_t{1} << 17));
  session.controller().feed(0, c.first);
  session.start_tapline(0, Sink::file);

  // Let tapline poll a while with what it has, so that a premature data read would show.
  ASSERT_TRUE(session.wait_settled(0, 20s));
  if (!c.second.empty()) {
    session.controller().feed(0, c.second);
    ASSERT_TRUE(e2e::eventually(
        [&] { return session.controller().account(0).waiting == c.left_waiting; }, 10s));
    ASSERT_TRUE(session.wait_settled(0, 20s));
  }

  Bytes fed = c.first;
  fed.insert(fed.end(), c.second.begin(), c.second.end());
  const Bytes expected(fed.begin(),
                       std::prev(fed.end(), static_cast<std::ptrdiff_t>(c.left_waiting)));
  EXPECT_TRUE(e2e::same_bytes(session.output(), expected));
  EXPECT_TRUE(e2e::same_bytes(session.controller().account(0).delivered, expected));
  EXPECT_EQ(session.controller().account(0).waiting, c.left_waiting);

  const auto exchanges = e2e::exchanges(session.controller().trace());
  EXPECT_TRUE(e2e::follows_request_pattern(exchanges, 0));
  std::vector<unsigned> registers;
  for (const Exchange& e : exchanges) {
    if (e.kind == RequestKind::data) registers.push_back(e.quantity);
  }
  EXPECT_EQ(registers, c.registers);
  EXPECT_EQ(exchanges.front().count(), std::min<std::size_t>(c.first.size(), 65535));
}

std::vector<unsigned> passes_of(std::size_t bytes) {
  std::vector<unsigned> registers(bytes / 128, 64);
  if (bytes % 128 >= 2) registers.push_back(static_cast<unsigned>(bytes % 128 / 2));
  return registers;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CountEdge,
    testing::Values(CountCase{"zero", {}, {}, {}, 0},
                    CountCase{
                        "one_then_a_second", e2e::text_bytes("1"), e2e::text_bytes("2"), {1}, 0},
                    CountCase{"two_high_byte_first", e2e::text_bytes("AB"), {}, {1}, 0},
                    CountCase{"five", e2e::text_bytes("ABCDE"), {}, {2}, 1},
                    CountCase{"one_pass", e2e::random_bytes(128, 4), {}, {64}, 0},
                    CountCase{"one_pass_and_one_left", e2e::random_bytes(129, 5), {}, {64}, 1},
                    // The count register saturates: 70000 waiting reads as 65535.
                    CountCase{"saturated", e2e::random_bytes(70000, 6), {}, passes_of(70000), 0}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(CountEdge, CountLargerThanWhatIsHeldStillReadsOnePassAtATime) {
  tapsim::Options options;
  options.buffer_limit = std::size_t{1} << 16;
  Session session(options);  // paced, so the switch is turned off long before the buffer empties
  const Bytes fed = e2e::random_bytes(8192, 7);
  session.controller().feed(0, fed);
  session.controller().set_count_override(0, 65535);
  session.start_tapline(0, Sink::file, {"115200"});

  ASSERT_TRUE(
      e2e::eventually([&] { return session.controller().account(0).data_requests >= 3; }, 10s));
  session.controller().set_count_override(0, std::nullopt);
  ASSERT_TRUE(session.wait_settled(0, 20s));

  EXPECT_TRUE(e2e::same_bytes(session.output(), fed));
  const auto exchanges = e2e::exchanges(session.controller().trace());
  EXPECT_TRUE(e2e::follows_request_pattern(exchanges, 0));
  EXPECT_GE(std::count_if(exchanges.begin(), exchanges.end(),
                          [](const Exchange& e) { return e.count() == 65535; }),
            3);
}

}  // namespace
