// SIGUSR1: one status line on standard error per request, written between exchanges, that
// never costs a byte; and nothing at all unless asked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using tapsim::Fault;

const std::regex status_pattern(
    R"(tapline: (\S+) port ([01]) at (\d+) baud: (\d+) bytes written, (\d+) passes; )"
    R"(failed reads: (\d+) no reply, (\d+) bad reply; line re-opened (\d+) times; )"
    R"(last good reply (never|\d+\.\d s ago), controller (answering|not answering))");

struct Status {
  std::string device;
  int port = -1;
  unsigned long baud = 0;
  unsigned long long bytes = 0, passes = 0, no_reply = 0, bad_reply = 0, reopened = 0;
  std::string last_good, answering;
};

// Every line of the text as a status line; a line that is not one fails the test.
std::vector<Status> status_lines(const std::string& text) {
  std::vector<Status> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, status_pattern)) << "not a status line: " << line;
    if (m.empty()) continue;
    lines.push_back({m[1], std::stoi(m[2]), std::stoul(m[3]), std::stoull(m[4]), std::stoull(m[5]),
                     std::stoull(m[6]), std::stoull(m[7]), std::stoull(m[8]), m[9], m[10]});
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
  // cppcheck-suppress unusedStructMember ; read by the test name generator
  const char* name;
  std::vector<tapsim::RandomFault> faults;
  bool no_replies;     // some reads went unanswered
  bool bad_replies;    // some reads were answered badly
  bool reopened;       // the line was lost and opened again
  bool ever_answered;  // some read got a good reply
};

class StatusOfALineInTrouble : public testing::TestWithParam<TroubleCase> {};

TEST_P(StatusOfALineInTrouble, NamesWhatWentWrong) {
  const TroubleCase& c = GetParam();
  tapsim::Options options;
  options.pace = false;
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
