// SIGUSR1: one status line on standard error per request, written between exchanges, that
// never costs a byte; and nothing at all unless asked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "sim_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using tapsim::Fault;

struct Status {
  std::string device;
  int port = -1;
  unsigned long baud = 0;
  unsigned long long bytes = 0, passes = 0, no_reply = 0, bad_reply = 0, reopened = 0;
  std::string last_good, answering;
};

// The line read back; nothing unless it is exactly one status line.
std::optional<Status> parse_status(const std::string& line) {
  constexpr const char* format =
      "tapline: %255s port %d at %lu baud: %llu bytes written, %llu passes; failed reads: %llu "
      "no reply, %llu bad reply; line re-opened %llu times; last good reply %31[^,], "
      "controller %15[a-z ]%n";
  Status s;
  std::array<char, 256> device{};
  std::array<char, 32> last_good{};
  std::array<char, 16> answering{};
  int used = -1;
  // NOLINTNEXTLINE(cert-err34-c): the whole line is checked below, by writing it again
  if (std::sscanf(line.c_str(), format, device.data(), &s.port, &s.baud, &s.bytes, &s.passes,
                  &s.no_reply, &s.bad_reply, &s.reopened, last_good.data(), answering.data(),
                  &used) != 10 ||
      used != static_cast<int>(line.size())) {
    return std::nullopt;
  }
  s.device = device.data();
  s.last_good = last_good.data();
  s.answering = answering.data();
  const bool known_last_good =
      s.last_good == "never" || (s.last_good.size() > 6 && s.last_good.ends_with(" s ago"));
  const bool known_answering = s.answering == "answering" || s.answering == "not answering";
  // sscanf lets any run of blanks match one: the line must come out the same when written again.
  std::array<char, 512> again{};
  std::snprintf(again.data(), again.size(),
                "tapline: %s port %d at %lu baud: %llu bytes written, %llu passes; failed reads: "
                "%llu no reply, %llu bad reply; line re-opened %llu times; last good reply %s, "
                "controller %s",
                s.device.c_str(), s.port, s.baud, s.bytes, s.passes, s.no_reply, s.bad_reply,
                s.reopened, s.last_good.c_str(), s.answering.c_str());
  if (!known_last_good || !known_answering || line != again.data()) return std::nullopt;
  return s;
}

// Every line of the text as a status line; a line that is not one fails the test.
std::vector<Status> status_lines(const std::string& text) {
  std::vector<Status> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::optional<Status> status = parse_status(line);
    EXPECT_TRUE(status) << "not a status line: " << line;
    if (status) lines.push_back(*status);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a status line is cut short";
  return lines;
}

TEST(Status, ManyRequestsDuringAStreamCostNothingAndEachGetsItsLine) {
  tapsim::Options options;  // paced, so that requests land in every phase of an exchange
  options.buffer_limit = std::size_t{1} << 20;
  Session session(options);
  const Bytes stream = e2e::random_bytes(40000, 81);
  session.controller().feed(0, stream);
  session.start_tapline(0, e2e::Sink::file, {"115200"});
  ASSERT_TRUE(e2e::eventually([&] { return session.output_size() > 0; }, 10s));
  EXPECT_EQ(session.tapline().stderr_text(), "") << "a status line nobody asked for";

  constexpr int requests = 60;
  for (int i = 0; i < requests; ++i) {
    session.tapline().signal(SIGUSR1);
    // The next request once this one is answered: two that arrive before tapline runs again are
    // one pending signal, by the kernel's rules, and get one line, as on a loaded machine.
    ASSERT_TRUE(e2e::eventually(
        [&] {
          const std::string text = session.tapline().stderr_text();
          return std::count(text.begin(), text.end(), '\n') == i + 1;
        },
        5s))
        << "request " << i + 1 << " got no line of its own: " << session.tapline().stderr_text();
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(session.wait_drained(0, 30s));
  std::this_thread::sleep_for(100ms);
  session.tapline().signal(SIGUSR1);
  ASSERT_TRUE(e2e::eventually(
      [&] { return status_lines(session.tapline().stderr_text()).size() == requests + 1; }, 5s))
      << session.tapline().stderr_text();

  EXPECT_TRUE(session.running());
  EXPECT_TRUE(e2e::same_bytes(session.output(), stream));
  const std::vector<Status> lines = status_lines(session.tapline().stderr_text());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].bytes, lines[i - 1].bytes);
    EXPECT_GE(lines[i].passes, lines[i - 1].passes);
  }
  const Status& last = lines.back();
  EXPECT_EQ(last.device, session.link());
  EXPECT_EQ(last.port, 0);
  EXPECT_EQ(last.baud, 115200U);
  EXPECT_EQ(last.bytes, stream.size());
  EXPECT_GE(last.passes, stream.size() / 128);
  EXPECT_EQ(last.no_reply + last.bad_reply + last.reopened, 0U);
  EXPECT_EQ(last.answering, "answering");
  EXPECT_NE(last.last_good, "never");
}

// What the figures say about a line in trouble.
struct TroubleCase {
  const char* name;
  std::vector<tapsim::RandomFault> faults;
  bool no_replies;     // some reads went unanswered
  bool bad_replies;    // some reads were answered badly
  bool reopened;       // the line was lost and opened again
  bool ever_answered;  // some read got a good reply
};

void PrintTo(const TroubleCase& c, std::ostream* os) {
  *os << c.name << ":";
  for (const tapsim::RandomFault& fault : c.faults) {
    *os << " " << tapsim::fault_name(fault.fault) << " at " << fault.rate << " a reply";
  }
  if (c.faults.empty()) *os << " no faults";
}

class StatusOfALineInTrouble : public testing::TestWithParam<TroubleCase> {};

TEST_P(StatusOfALineInTrouble, NamesWhatWentWrong) {
  const TroubleCase& c = GetParam();
  tapsim::Options options = testsupport::unpaced();
  options.random_faults = c.faults;
  Session session(options);
  session.start_tapline(0, e2e::Sink::file);
  // Long enough for a few timed-out reads (each costs 1.5 s).
  std::this_thread::sleep_for(3500ms);
  session.tapline().signal(SIGUSR1);
  ASSERT_TRUE(
      e2e::eventually([&] { return !status_lines(session.tapline().stderr_text()).empty(); }, 5s));
  const Status status = status_lines(session.tapline().stderr_text()).front();
  std::cout << session.tapline().stderr_text();

  EXPECT_GT(status.passes, 0U);
  EXPECT_EQ(status.bytes, 0U);
  EXPECT_EQ(status.no_reply > 0, c.no_replies);
  EXPECT_EQ(status.bad_reply > 0, c.bad_replies);
  EXPECT_EQ(status.reopened > 0, c.reopened);
  EXPECT_EQ(status.last_good != "never", c.ever_answered);
  if (!c.ever_answered) {
    EXPECT_EQ(status.answering, "not answering");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StatusOfALineInTrouble,
    testing::Values(
        TroubleCase{"quiet_controller", {}, false, false, false, true},
        TroubleCase{"dead_controller", {{Fault::no_reply, 1.0}}, true, false, false, false},
        TroubleCase{"garbled_replies", {{Fault::bad_crc, 1.0}}, false, true, false, false},
        TroubleCase{"exception_replies", {{Fault::exception, 1.0}}, false, true, false, false},
        TroubleCase{"hangups", {{Fault::hangup, 0.2}}, false, false, true, true}),
    [](const testing::TestParamInfo<TroubleCase>& info) { return std::string(info.param.name); });

}  // namespace
