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
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "sim_fixtures.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using e2e::Sink;
using tapsim::Fault;
using tapsim::Target;

// `from` must not exceed the trace's size. The caller passes a length it read earlier from the
// same controller's trace.
std::size_t requests_in(const std::vector<tapsim::TraceEntry>& trace, std::size_t from) {
  return static_cast<std::size_t>(std::count_if(
      std::next(trace.begin(), static_cast<std::ptrdiff_t>(from)), trace.end(),
      [](const tapsim::TraceEntry& e) { return e.direction == tapsim::Direction::request; }));
}

struct StopCase {
  // cppcheck-suppress unusedStructMember ; read by the test name generator
  const char* name;
  int signal;
  Sink sink;
};

class StopSignal : public testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, EndsByThatSignalWithEveryHandedOutByteWritten) {
  const StopCase& c = GetParam();
  // Paced at 19200 baud a data exchange lasts about 80 ms, so a signal at a random moment
  // mostly lands while a reply is on its way.
  tapsim::Options options;
  // Four times what is fed below. Those 262144 bytes need over 100 s at 19200 baud, so the stream
  // does not run dry in the short runs of these rounds.
  options.buffer_limit = std::size_t{1} << 20;
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(std::size_t{1} << 18, 31));

  const unsigned seed = std::random_device{}();
  // Puts the seed into every failure message, so the same sequence of delays can be drawn again.
  SCOPED_TRACE("random moments from seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 300);
  // The controller's account grows over all rounds while the output is compared run by run; this
  // marks where the current run's bytes begin.
  std::size_t delivered_before = 0;
  for (int round = 0; round < 3; ++round) {
    session.start_tapline(0, c.sink);
    // Output proves that polling is under way, so the signal cannot hit tapline while it is still
    // starting.
    ASSERT_TRUE(e2e::eventually([&] { return session.output_size() > 0; }, 10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));

    // Read before the signal is sent, so a request that slips in between is counted too; the check
    // below therefore allows one.
    const std::size_t trace_at_signal = session.controller().trace().size();
    const auto signalled = std::chrono::steady_clock::now();
    session.tapline().signal(c.signal);
    const std::optional<int> status = session.wait_exit(10s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(status) << "tapline did not end";
    // Tapline must die by the signal, not exit with a code of its own. WTERMSIG means something
    // only once this holds.
    ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
    EXPECT_EQ(WTERMSIG(*status), c.signal);
    // It finishes the exchange under way and sends nothing more.
    EXPECT_LE(requests_in(session.controller().trace(), trace_at_signal), 1U);
    EXPECT_LT(took, 2.0);

    const Bytes delivered = session.controller().account(0).delivered;
    // If round 0 ended at 900 bytes and the account now holds 2100, this run must have written
    // exactly the last 1200.
    const Bytes this_run(
        std::next(delivered.begin(), static_cast<std::ptrdiff_t>(delivered_before)),
        delivered.end());
    // Compares with what the controller let go of, so a reply that arrived after the signal must
    // be in the output as well.
    EXPECT_TRUE(e2e::same_bytes(session.output(), this_run)) << "round " << round;
    // Moves the mark even after a failed EXPECT, so one bad round does not distort the next.
    delivered_before = delivered.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         testing::Values(StopCase{"sigint_to_file", SIGINT, Sink::file},
                                         StopCase{"sigint_to_pipe", SIGINT, Sink::pipe},
                                         StopCase{"sigterm_to_file", SIGTERM, Sink::file},
                                         StopCase{"sigterm_to_pipe", SIGTERM, Sink::pipe}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

class SecondSignal : public testing::TestWithParam<int> {};

TEST_P(SecondSignal, EndsItAtOnceWhileTheLineIsDead) {
  const int signal = GetParam();
  tapsim::Options options = testsupport::unpaced();
  options.hangup_outage = 30s;  // the device stays away for the whole test
  // An `nth` of 5 lets some count reads through first, so the line has worked before it is lost.
  options.schedule = {{.port = 0, .target = Target::count, .nth = 5, .fault = Fault::hangup}};
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(1024, 32));
  session.start_tapline(0, Sink::pipe);

  const auto hangup = tapsim::fault_name(Fault::hangup);
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto trace = session.controller().trace();
        return std::any_of(trace.begin(), trace.end(),
                           [&](const tapsim::TraceEntry& e) { return e.note == hangup; });
      },
      10s));
  // Give tapline time to get stuck in the library's retries on the dead line.
  std::this_thread::sleep_for(1200ms);
  session.tapline().signal(signal);
  // The first signal waits for an exchange that cannot end while the device is gone.
  EXPECT_FALSE(session.wait_exit(600ms)) << "the first signal alone ended tapline";

  // The same signal again: the first asked for an orderly end, this one must cut the wait short.
  session.tapline().signal(signal);
  const auto signalled = std::chrono::steady_clock::now();
  // Waiting far longer than the 1 s allowed below tells a slow end from none at all.
  const std::optional<int> status = session.wait_exit(10s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ASSERT_TRUE(status) << "tapline did not end";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
  EXPECT_EQ(WTERMSIG(*status), signal);
  EXPECT_LT(took, 1.0);
  // Even a forced end may not lose bytes from exchanges that were completed before the hang-up.
  EXPECT_TRUE(e2e::same_bytes(session.output(), session.controller().account(0).delivered));
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "sigint" : "sigterm");
                         });

// --- Output that cannot be written -----------------------------------------------------------

TEST(OutputFailure, FullDeviceStopsPollingWithinOnePass) {
  Session session(testsupport::unpaced());
  session.controller().feed(0, e2e::random_bytes(4000, 33));
  // On Linux this device opens normally and fails every write with ENOSPC, so the error appears at
  // the first output and not at start-up.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_NE(full, -1);
  session.start_tapline_writing_to(0, full);
  close(full);

  const std::optional<int> status = session.wait_exit(10s);
  ASSERT_TRUE(status) << "tapline went on polling";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  // Only the low eight bits of an exit value reach the parent, so -1 would also show as 255.
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  // The whole text is compared, so a second message or a status line would fail the test too.
  EXPECT_EQ(session.tapline().stderr_text(),
            "ERROR Writing output failed: No space left on device\n");
  const tapsim::PortAccount account = session.controller().account(0);
  // One data read carries at most 64 registers of two bytes, 128 bytes. Faulted bytes are added so
  // that a second read cannot hide among them.
  EXPECT_LE(account.delivered.size() + account.faulted_bytes, 128U);
  // The other side of the same limit: at least 3872 of the 4000 bytes must still be waiting in the
  // controller.
  EXPECT_GE(account.waiting, 4000U - 128U);
}

TEST(OutputFailure, ClosedPipeEndsItBySigpipeWithinOnePass) {
  Session session(testsupport::unpaced());
  session.controller().feed(0, e2e::random_bytes(4000, 34));
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe2(fds.data(), O_CLOEXEC), 0);
  // Has to happen before tapline starts. With a read end still open here, writes would go into the
  // pipe's buffer and raise no SIGPIPE.
  close(fds[0]);  // nobody will ever read
  session.start_tapline_writing_to(0, fds[1]);
  close(fds[1]);

  const std::optional<int> status = session.wait_exit(10s);
  ASSERT_TRUE(status) << "tapline went on polling";
  // Dying by SIGPIPE requires that tapline leaves the signal's default action in place; if it were
  // ignored, the write would fail with EPIPE instead.
  ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
  // The one read whose write failed may be lost, but no further read may follow it.
  EXPECT_LE(session.controller().account(0).delivered.size(), 128U);
}

}  // namespace
