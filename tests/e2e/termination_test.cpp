// How tapline ends: by SIGINT or SIGTERM without losing the bytes the controller has already
// let go of, and with an error when its output cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <random>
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

// The state a signal finds it in: writing to a file or to a pipe.
using StopSignal = e2e::StopTest<Sink>;

TEST_P(StopSignal, EndsByThatSignalWithEveryHandedOutByteWritten) {
  const e2e::StopCase<Sink>& c = GetParam();
  // Paced at 19200 baud a data exchange lasts about 80 ms, so a signal at a random moment
  // mostly lands while a reply is on its way.
  tapsim::Options options;
  options.buffer_limit = std::size_t{1} << 20;
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(std::size_t{1} << 18, 31));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random moments from seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 300);
  std::size_t delivered_before = 0;
  for (int round = 0; round < 3; ++round) {
    session.start_tapline(0, c.state);
    ASSERT_TRUE(e2e::eventually([&] { return session.output_size() > 0; }, 10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));

    const std::size_t trace_at_signal = session.controller().trace().size();
    double took = 0;
    ASSERT_TRUE(e2e::stops_by(session, c.signal, took));
    // It finishes the exchange under way and sends nothing more.
    EXPECT_LE(e2e::requests_since(session.controller().trace(), trace_at_signal), 1U);
    EXPECT_TRUE(e2e::ended_within(c.name, took, 2.0));

    const Bytes delivered = session.controller().account(0).delivered;
    const Bytes this_run(
        std::next(delivered.begin(), static_cast<std::ptrdiff_t>(delivered_before)),
        delivered.end());
    EXPECT_TRUE(e2e::same_bytes(session.output(), this_run)) << "round " << round;
    delivered_before = delivered.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    testing::Values(e2e::StopCase<Sink>{"sigint_to_file", Sink::file, SIGINT},
                    e2e::StopCase<Sink>{"sigint_to_pipe", Sink::pipe, SIGINT},
                    e2e::StopCase<Sink>{"sigterm_to_file", Sink::file, SIGTERM},
                    e2e::StopCase<Sink>{"sigterm_to_pipe", Sink::pipe, SIGTERM}),
    e2e::StopCaseName{});

enum class Waiting { for_the_turn };
using SecondSignal = e2e::StopTest<Waiting>;

TEST_P(SecondSignal, EndsItAtOnceWhileTheFirstWaitsForItsTurn) {
  const int signal = GetParam().signal;
  Session session(testsupport::unpaced());
  session.controller().feed(0, e2e::random_bytes(1024, 32));
  // Another holds the line's turn, so tapline waits; the first signal gives it until its stop
  // deadline to get the turn and finish.
  const e2e::TurnHolder holder(session.controller().device_path());
  ASSERT_TRUE(holder.holds());
  session.start_tapline(0, Sink::pipe);
  std::this_thread::sleep_for(500ms);
  session.tapline().signal(signal);
  EXPECT_FALSE(session.wait_exit(600ms)) << "the first signal alone ended tapline at once";

  double took = 0;
  ASSERT_TRUE(e2e::stops_by(session, signal, took));
  EXPECT_TRUE(e2e::ended_within(GetParam().name, took, 1.0));
  EXPECT_TRUE(session.output().empty());
  EXPECT_EQ(session.controller().account(0).delivered_bytes, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SecondSignal,
    testing::Values(e2e::StopCase<Waiting>{"sigint", Waiting::for_the_turn, SIGINT},
                    e2e::StopCase<Waiting>{"sigterm", Waiting::for_the_turn, SIGTERM}),
    e2e::StopCaseName{});

// --- Output that cannot be written -----------------------------------------------------------

TEST(OutputFailure, FullDeviceStopsPollingWithinOnePass) {
  Session session(testsupport::unpaced());
  session.controller().feed(0, e2e::random_bytes(4000, 33));
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_NE(full, -1);
  session.start_tapline_writing_to(0, full);
  close(full);

  const std::optional<int> status = session.wait_exit(10s);
  ASSERT_TRUE(status) << "tapline went on polling";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  EXPECT_EQ(session.tapline().stderr_text(),
            "ERROR Writing output failed: No space left on device\n");
  const tapsim::PortAccount account = session.controller().account(0);
  EXPECT_LE(account.delivered.size() + account.faulted_bytes, 128U);
  EXPECT_GE(account.waiting, 4000U - 128U);
}

TEST(OutputFailure, ClosedPipeEndsItBySigpipeWithinOnePass) {
  Session session(testsupport::unpaced());
  session.controller().feed(0, e2e::random_bytes(4000, 34));
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe2(fds.data(), O_CLOEXEC), 0);
  close(fds[0]);  // nobody will ever read
  session.start_tapline_writing_to(0, fds[1]);
  close(fds[1]);

  const std::optional<int> status = session.wait_exit(10s);
  ASSERT_TRUE(status) << "tapline went on polling";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
  EXPECT_LE(session.controller().account(0).delivered.size(), 128U);
}

}  // namespace
