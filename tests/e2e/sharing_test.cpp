// Several taplines on one serial line: they take turns, each port's stream reaches its own
// tapline whole, a port is drained by one tapline only, and whatever the line does, one stop
// signal ends a tapline within its bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "sim_fixtures.hpp"
#include "stop_case.hpp"
#include "temp_dir.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using e2e::Sink;
using e2e::Tap;
using tapsim::Fault;
using tapsim::Target;

// Buffer limit of 1048576 bytes, so that a test can feed its whole stream at the start: the
// largest feed under it is 400000. The hang-up test feeds 2000000 a port and therefore raises the
// limit to four times this.
constexpr std::size_t plenty = std::size_t{1} << 20;

// A paced controller keeps the default options apart from the buffer limit. Tests pace when they
// measure rates or need the stream still running as a second tapline arrives, and go unpaced when
// only the bytes matter.
tapsim::Options with_room(bool pace) {
  if (!pace) return testsupport::unpaced(plenty);
  tapsim::Options options;
  options.buffer_limit = plenty;
  return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ends the tapline by SIGTERM, which writes out everything it took first.
testing::AssertionResult stop(Tap& tap) {
  // stops_by() hands back the time taken through this argument; here only its verdict counts.
  double took = 0;
  return e2e::stops_by(tap.process(), SIGTERM, took);
}

// No two exchanges overlap: on a line without faults, every request has its reply before the
// next request goes out, and each port's requests keep their own pattern.
testing::AssertionResult took_turns(const std::vector<tapsim::TraceEntry>& trace) {
  const std::vector<e2e::Exchange> all = e2e::exchanges(trace);
  // The last exchange is exempt, because a trace can be read, or a tapline stopped, while its
  // request is still unanswered. Writing i + 1 on the left also keeps an empty trace from wrapping
  // size() - 1 round to a huge number.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].accepted_reply() == nullptr) {
      return testing::AssertionFailure() << "request " << i << " got no reply before the next one\n"
                                         << e2e::trace_excerpt(trace);
    }
  }
  // Two interleaved ports would not fit one request pattern, so each port's exchanges are picked
  // out first; copy_if keeps them in line order.
  for (const int port : {0, 1}) {
    std::vector<e2e::Exchange> own;
    std::copy_if(all.begin(), all.end(), std::back_inserter(own),
                 [&](const e2e::Exchange& e) { return e.port == port; });
    auto pattern = e2e::follows_request_pattern(own, port);
    if (!pattern) return pattern << " (port " << port << ")";
  }
  return testing::AssertionSuccess();
}

// Gives the device a second name inside `dir`, which the caller keeps for as long as the path is
// in use. The link's name is fixed, so a second call with the same directory throws.
std::string second_link_to(const std::string& device, const testsupport::TempDir& dir) {
  std::string link = dir.path() + "/same-adapter";
  std::filesystem::create_symlink(device, link);
  return link;
}

// --- Both ports of one controller --------------------------------------------------------------

TEST(SharedLine, BothPortsComeOutWholeAndShareTheLineFairly) {
  Session session(with_room(true));  // paced at the rate tapline sets
  // Both ports must have bytes waiting throughout the measurements. Even at eight bits a byte,
  // 115200 baud carries at most 14400 bytes a second, so 200000 bytes last over 13 s, against
  // windows of 3 s and 4 s.
  session.controller().feed(0, e2e::random_bytes(200000, 61));
  session.controller().feed(1, e2e::random_bytes(200000, 62));
  const std::vector<std::string> rate{"115200"};

  Tap first(session.link(), 0, rate);
  // Start-up time must not count against the rate, so the window opens only after the first
  // output.
  ASSERT_TRUE(e2e::eventually([&] { return first.output_size() > 0; }, 10s));
  const double alone = e2e::rates_over({&first}, 3s).front();

  Tap second(session.link(), 1, rate);
  ASSERT_TRUE(e2e::eventually([&] { return second.output_size() > 0; }, 10s));
  const std::vector<double> shared = e2e::rates_over({&first, &second}, 4s);
  const double first_rate = shared[0];
  const double second_rate = shared[1];

  std::cout << "115200 baud: alone " << alone << " B/s; shared: port 0 " << first_rate << " B/s ("
            << first_rate / alone << "), port 1 " << second_rate << " B/s (" << second_rate / alone
            << "), together " << (first_rate + second_rate) / alone << "\n";
  // An even split would give each port 0.50 of the lone rate. The sum has a bound of its own
  // because two ports at 0.40 each would pass singly, yet their 0.80 together would mean too much
  // of the line lost to taking turns.
  EXPECT_GE(first_rate, 0.40 * alone);
  EXPECT_GE(second_rate, 0.40 * alone);
  EXPECT_GE(first_rate + second_rate, 0.85 * alone);

  // Both streams may still be running here. Stopping first makes the outputs final, and they are
  // compared with what the controller delivered, since part of the feed may still be waiting.
  ASSERT_TRUE(stop(first));
  ASSERT_TRUE(stop(second));
  EXPECT_TRUE(e2e::same_bytes(first.output(), session.controller().account(0).delivered));
  EXPECT_TRUE(e2e::same_bytes(second.output(), session.controller().account(1).delivered));
  EXPECT_TRUE(took_turns(session.controller().trace()));
}

TEST(SharedLine, TwoPathsToOneDeviceAreOneLine) {
  Session session(with_room(false));
  const Bytes port0 = e2e::random_bytes(60000, 63);
  const Bytes port1 = e2e::random_bytes(60000, 64);
  session.controller().feed(0, port0);
  session.controller().feed(1, port1);
  const testsupport::TempDir dir;
  const std::string other_path = second_link_to(session.controller().device_path(), dir);

  Tap first(session.link(), 0);
  Tap second(other_path, 1);
  // Draining may leave one odd byte behind, but 60000 is even, so the outputs can be compared with
  // the whole streams fed.
  ASSERT_TRUE(session.wait_drained(0, first, 30s));
  ASSERT_TRUE(session.wait_drained(1, second, 30s));
  EXPECT_TRUE(e2e::same_bytes(first.output(), port0));
  EXPECT_TRUE(e2e::same_bytes(second.output(), port1));
  EXPECT_TRUE(took_turns(session.controller().trace()));
}

// --- One tapline per port ----------------------------------------------------------------------

enum class PathTo { same_link, other_link, device };

// Also supplies the parameterised test names, so each result must be unique and limited to
// letters, digits and underscores.
std::string path_name(PathTo path) {
  switch (path) {
    case PathTo::same_link:
      return "same_link";
    case PathTo::other_link:
      return "other_link";
    case PathTo::device:
      return "device_path";
  }
  return "unknown";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PathTo.
void PrintTo(PathTo path, std::ostream* os) {
  *os << "by the " << path_name(path);
}

class TakenPort : public testing::TestWithParam<PathTo> {};

// The first tapline is frozen while the newcomer tries the port, then resumed to show that neither
// its stream nor the line's rate was disturbed. A stopped process keeps its files open, so the
// port remains taken meanwhile.
TEST_P(TakenPort, IsRefusedBeforeAnythingIsSentAndTheFirstGoesOn) {
  Session session(with_room(true));
  const Bytes stream = e2e::random_bytes(3000, 65);
  session.controller().feed(0, stream);
  Tap first(session.link(), 0);
  ASSERT_TRUE(e2e::eventually([&] { return first.output_size() > 0; }, 10s));

  const std::string device = session.controller().device_path();
  const testsupport::TempDir dir;
  std::string path = session.link();
  if (GetParam() == PathTo::other_link) path = second_link_to(device, dir);
  if (GetParam() == PathTo::device) path = device;

  // With the first one stopped, any request on the line would be the newcomer's.
  first.process().signal(SIGSTOP);
  // Lets an exchange that was under way when the signal went out reach the trace, so that it falls
  // before the count taken next.
  std::this_thread::sleep_for(200ms);
  const std::size_t trace_before = session.controller().trace().size();
  Tap refused(path, 0, {"9600"});  // a rate of its own must not reach the line either
  const std::optional<int> status = refused.process().wait_for(10s);
  ASSERT_TRUE(status) << "the second tapline for port 0 kept running";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  // The refusal names the path as it was given but the device by its numbers, so the numbers are
  // the same for all three paths. The `struct` keyword is needed because stat is also a function.
  struct stat line {};
  ASSERT_EQ(stat(device.c_str(), &line), 0);
  EXPECT_EQ(refused.process().stderr_text(),
            "ERROR Port 0 on " + path + " (device " + std::to_string(major(line.st_rdev)) + ":" +
                std::to_string(minor(line.st_rdev)) + ") is already drained by another tapline\n");
  EXPECT_EQ(e2e::requests_since(session.controller().trace(), trace_before), 0U);
  EXPECT_EQ(refused.output_size(), 0U);

  first.process().signal(SIGCONT);
  ASSERT_TRUE(session.wait_drained(0, first, 30s));
  EXPECT_TRUE(e2e::same_bytes(first.output(), stream));
  // The first tapline was given no rate and runs at 19200; a reading of 9600 here would come from
  // the refused one.
  const std::optional<tapsim::LineSettings> line_now = session.controller().line_settings();
  ASSERT_TRUE(line_now);
  EXPECT_EQ(line_now->baud, 19200U) << "the refused tapline changed the line's rate";
}

// Port 1 itself is free, so the rate is the only ground for refusal: both ports share one serial
// line, which has a single speed setting.
TEST(SharedLine, AnotherRateThanTheOtherPortsIsRefused) {
  Session session(with_room(true));
  const Bytes stream = e2e::random_bytes(3000, 71);
  session.controller().feed(0, stream);
  Tap first(session.link(), 0, {"115200"});
  ASSERT_TRUE(e2e::eventually([&] { return first.output_size() > 0; }, 10s));

  Tap refused(session.link(), 1, {"9600"});
  const std::optional<int> status = refused.process().wait_for(10s);
  ASSERT_TRUE(status) << "a tapline at another rate kept running";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  EXPECT_EQ(refused.process().stderr_text(),
            "ERROR " + session.link() +
                " runs at 115200 baud for the tapline on port 0; give the same rate\n");

  ASSERT_TRUE(session.wait_drained(0, first, 30s));
  EXPECT_TRUE(e2e::same_bytes(first.output(), stream));
  const std::optional<tapsim::LineSettings> line_now = session.controller().line_settings();
  ASSERT_TRUE(line_now);
  EXPECT_EQ(line_now->baud, 115200U);
}

// Replies that come late, twice or not at all must stay with the tapline that asked: the wait
// for a late reply is part of its turn, and the discard before every request is the other's.
TEST(SharedLine, LateDuplicateAndMissingRepliesStayWithTheirTapline) {
  tapsim::Options options = with_room(false);
  // Together these hit about 4 replies in 100. At up to 128 bytes a pass, 15000 bytes take at
  // least 118 data replies a port, 236 for both, which makes about 9 faults before count replies
  // are added; the floor of 5 below shows that the test met some.
  options.random_faults = {{Fault::late, 0.01}, {Fault::duplicate, 0.02}, {Fault::no_reply, 0.01}};
  options.seed = 72;
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(15000, 73));
  session.controller().feed(1, e2e::random_bytes(15000, 74));
  Tap first(session.link(), 0);
  Tap second(session.link(), 1);
  // The timeout is generous because a read that goes unanswered costs 1.5 s before tapline moves
  // on.
  ASSERT_TRUE(session.wait_drained(0, first, 100s));
  ASSERT_TRUE(session.wait_drained(1, second, 100s));
  const auto trace = session.controller().trace();
  const auto faulted = std::count_if(trace.begin(), trace.end(), [](const tapsim::TraceEntry& e) {
    return e.direction != tapsim::Direction::request && !e.note.empty();
  });
  std::cout << faulted << " faulted replies\n";
  EXPECT_GE(faulted, 5);
  // The yardstick is what went out in good replies, not what was fed, as a lost reply can take its
  // bytes with it.
  EXPECT_TRUE(e2e::same_bytes(first.output(), session.controller().account(0).delivered));
  EXPECT_TRUE(e2e::same_bytes(second.output(), session.controller().account(1).delivered));
}

INSTANTIATE_TEST_SUITE_P(Paths, TakenPort,
                         testing::Values(PathTo::same_link, PathTo::other_link, PathTo::device),
                         [](const testing::TestParamInfo<PathTo>& info) {
                           return path_name(info.param);
                         });

TEST(TakenPort, IsFreeAgainOnceItsHolderIsKilled) {
  Session session(with_room(false));
  const Bytes stream = e2e::random_bytes(3000, 66);
  Tap first(session.link(), 0);
  // A request in the trace proves that the first tapline got past start-up and had the port when
  // it was killed.
  ASSERT_TRUE(e2e::eventually([&] { return !session.controller().trace().empty(); }, 10s));
  first.process().signal(SIGKILL);
  // SIGKILL leaves the process no chance to release anything itself; the kernel does that as it
  // ends. Without this wait the next tapline could start too early and be refused.
  ASSERT_TRUE(first.process().wait_for(10s));

  Tap next(session.link(), 0);
  // Fed only after the kill, so the first tapline cannot have taken a byte and the next one must
  // produce the whole stream.
  session.controller().feed(0, stream);
  ASSERT_TRUE(session.wait_drained(0, next, 30s)) << next.process().stderr_text();
  EXPECT_TRUE(e2e::same_bytes(next.output(), stream));
}

// --- A line that keeps failing -----------------------------------------------------------------

class Hangups : public testing::TestWithParam<int> {};

// Polls each output's size against its port's account to time the longest standstill, then checks
// the bytes once the ports are drained or a limit is reached. The trace is switched off for this
// long run, so the checks rest on the accounts and the hang-up counter.
TEST_P(Hangups, OfBothKindsNeitherStallNorCostAHandedOutByte) {
  const int taplines = GetParam();
  tapsim::Options options = with_room(false);
  options.buffer_limit = 4 * plenty;
  options.keep_trace = false;
  options.random_faults = {{Fault::hangup, 0.01}, {Fault::hangup_after_reply, 0.01}};
  options.seed = 67;
  Session session(options);
  std::vector<std::unique_ptr<Tap>> taps;
  for (int port = 0; port < taplines; ++port) {
    // Some seconds of streaming, through hundreds of hang-ups.
    session.controller().feed(port, e2e::random_bytes(2000000, 68 + port));
    taps.push_back(std::make_unique<Tap>(session.link(), port));
  }

  // The longest time an output stood still while its port had bytes waiting.
  double longest_stall = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::size_t> last_size(taps.size(), 0);
  std::vector<std::chrono::steady_clock::time_point> last_growth(taps.size(), start);
  for (;;) {
    bool all_drained = true;
    for (std::size_t port = 0; port < taps.size(); ++port) {
      const auto now = std::chrono::steady_clock::now();
      // The size is read before the account on purpose: output only grows, so a size that already
      // covers the later delivered count proves that everything was written.
      const std::size_t size = taps[port]->output_size();
      const tapsim::PortAccount account = session.controller().account(static_cast<int>(port));
      // The stall clock restarts when the output grew or when fewer than 2 bytes wait, since a
      // single odd byte is not taken and an idle port is not stalled.
      if (size != last_size[port] || account.waiting < 2) {
        last_size[port] = size;
        last_growth[port] = now;
      }
      longest_stall = std::max(longest_stall, seconds_since(last_growth[port]));
      all_drained = all_drained && account.waiting < 2 && size >= account.delivered.size();
    }
    // A stall past the 3 s allowed below does not end the loop until it exceeds 10 s, so the
    // printed figure tells a slow recovery from none. The 90 s cap covers a run that creeps on
    // without finishing.
    if (all_drained || longest_stall > 10 || seconds_since(start) > 90) break;
    std::this_thread::sleep_for(50ms);
  }
  std::cout << taplines << " tapline(s): " << session.controller().hangups() << " hang-ups in "
            << seconds_since(start) << " s; longest stall " << longest_stall << " s\n";
  // Guards against passing on a quiet line. 2000000 bytes at up to 128 a pass need at least 15625
  // data replies, and 2 in 100 of those give about 312 hang-ups a port.
  EXPECT_GE(session.controller().hangups(), 100U);
  EXPECT_LT(longest_stall, 3.0);
  for (std::size_t port = 0; port < taps.size(); ++port) {
    const int p = static_cast<int>(port);
    EXPECT_TRUE(session.wait_drained(p, *taps[port], 1s)) << "port " << port;
    EXPECT_TRUE(e2e::same_bytes(taps[port]->output(), session.controller().account(p).delivered))
        << "port " << port;
    EXPECT_EQ(taps[port]->process().stderr_text(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(OnALineOf, Hangups, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("one_tapline")
                                                  : std::string("two_taplines");
                         });

// --- One signal ends it, whatever it waits for -------------------------------------------------

enum class Stuck { device_gone, output_blocked, turn_held };

using StopWhileStuck = e2e::StopTest<Stuck>;

// Brings tapline into one kind of wait, confirms it where the controller can show it, lets it sit
// there, then sends one signal and times the end.
TEST_P(StopWhileStuck, OneSignalEndsItWithinThreeSeconds) {
  const e2e::StopCase<Stuck>& c = GetParam();
  tapsim::Options options = with_room(false);
  if (c.state == Stuck::device_gone) {
    options.hangup_outage = 60s;  // the device stays away for the whole test
    // Striking at the fifth count read lets tapline work normally first, so it loses a line it
    // already had open.
    options.schedule = {{.port = 0, .target = Target::count, .nth = 5, .fault = Fault::hangup}};
  }
  Session session(options);
  // The blocked case needs more than a pipe can hold, 65536 bytes by default on Linux, plus
  // whatever tapline keeps in hand; 400000 leaves a wide margin.
  session.controller().feed(
      0, e2e::random_bytes(c.state == Stuck::output_blocked ? 400000 : 1024, 70));
  // Declared at test scope so that the turn stays held through the stop below; released earlier,
  // tapline would no longer be waiting for it. It is taken before tapline starts, or a first
  // request could slip out.
  std::optional<e2e::TurnHolder> holder;
  if (c.state == Stuck::turn_held) {
    holder.emplace(session.controller().device_path());
    ASSERT_TRUE(holder->holds());
  }
  const std::size_t trace_before = session.controller().trace().size();
  session.start_tapline(0, c.state == Stuck::output_blocked ? Sink::held_pipe : Sink::pipe);

  switch (c.state) {
    case Stuck::device_gone:
      ASSERT_TRUE(e2e::eventually(
          [&] { return e2e::event_time(session.controller().trace(), "hangup").has_value(); },
          10s));
      break;
    case Stuck::output_blocked:
      // The pipe is full once the controller stops handing out: tapline is blocked writing.
      ASSERT_TRUE(e2e::eventually(
          [&] {
            // Two equal readings 300 ms apart mean that handing out has stopped, and the 65536
            // floor rules out a pause early on. Readings of 90000 and 90000 pass; 4096 and 4096 do
            // not.
            const auto before = session.controller().account(0).delivered_bytes;
            std::this_thread::sleep_for(300ms);
            return before > 65536 && session.controller().account(0).delivered_bytes == before;
          },
          20s));
      break;
    // There is no event to wait for: a tapline without the turn shows itself only by silence,
    // which is checked after the sleep.
    case Stuck::turn_held:
      break;
  }
  // Gives tapline time to settle into its wait before the signal. For the held turn it is also the
  // period in which a wrongly sent request would show, as 1024 bytes are waiting to be asked for.
  std::this_thread::sleep_for(1200ms);
  if (c.state == Stuck::turn_held) {
    EXPECT_EQ(e2e::requests_since(session.controller().trace(), trace_before), 0U)
        << "tapline sent while another held the turn";
  }

  double took = 0;
  ASSERT_TRUE(e2e::stops_by(session, c.signal, took));
  EXPECT_TRUE(e2e::ended_within(c.name, took, 3.0));
  if (c.state != Stuck::output_blocked) {
    // Only a blocked output may cost bytes: there the bound wins over writing.
    EXPECT_TRUE(e2e::same_bytes(session.output(), session.controller().account(0).delivered));
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, StopWhileStuck,
    testing::Values(e2e::StopCase<Stuck>{"device_gone_sigterm", Stuck::device_gone, SIGTERM},
                    e2e::StopCase<Stuck>{"device_gone_sigint", Stuck::device_gone, SIGINT},
                    e2e::StopCase<Stuck>{"output_blocked_sigterm", Stuck::output_blocked, SIGTERM},
                    e2e::StopCase<Stuck>{"turn_held_sigterm", Stuck::turn_held, SIGTERM},
                    e2e::StopCase<Stuck>{"turn_held_sigint", Stuck::turn_held, SIGINT}),
    e2e::StopCaseName{});

}  // namespace
