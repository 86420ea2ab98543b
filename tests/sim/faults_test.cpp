// Every fault kind puts on the wire what it says, scheduled and random faults pick the replies
// they should, the link follows hang-ups, and the trace records it all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controller.hpp"
#include "eventually.hpp"
#include "sim_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using tapsim::Fault;
using tapsim::hex_bytes;
using tapsim::Target;
using testsupport::Bytes;
using testsupport::eventually;
using testsupport::hex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Five bytes, one more than data_read_2 takes, so the byte left behind shows whether a read
// consumed its data: 1 waiting if it did, 5 if not.
const Bytes abcde{'A', 'B', 'C', 'D', 'E'};
const char* const data_read_2 = "01 03 03 07 00 02 75 8E";  // two registers of port 0
// Byte count 04, then A to D, two bytes to a register, then the checksum.
const char* const good_reply_2 = "01 03 04 41 42 43 44 7F 18";
const char* const count_read_0 = "01 03 03 06 00 01 64 4F";

// lstat does not follow the link, so this is true for a dangling one as well, where fs::exists
// says false. The link tests need both answers.
bool is_symlink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string link_target(const std::string& path) {
  // With an error code a missing link gives an empty string instead of an exception, so a
  // comparison fails in the ordinary way.
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

// Unpaced, with a short wait for 'late' replies.
tapsim::Options scheduled(std::vector<tapsim::ScheduledFault> schedule = {}) {
  tapsim::Options options = testsupport::unpaced();
  // The tests that time a late reply accept 290 ms, which leaves 10 ms for clock and timer
  // rounding. Change both together.
  options.late_delay = 300ms;
  options.schedule = std::move(schedule);
  return options;
}

// ---- each kind on the wire, on the first data reply of port 0 ----

struct WireCase {
  Fault fault;
  const char* wire;  // exact bytes expected; "" for none; "garbage" checked apart
  // The three byte counts describe port 0 after one data read and add up to the five bytes fed.
  // Faulted bytes have left the queue without reaching the client.
  std::size_t waiting;
  std::size_t delivered;
  std::size_t faulted;
  // Defaults to false so that just the two hang-up rows need to set it.
  bool hangs_up = false;
};

void PrintTo(const WireCase& c, std::ostream* os) {
  *os << testsupport::fault_test_name(c.fault);
}

class FaultOnWire : public testing::TestWithParam<WireCase> {};

TEST_P(FaultOnWire, DataReplyCarriesIt) {
  const WireCase& c = GetParam();
  // Fault::none goes through the schedule too, which shows that a rule for it leaves the reply as
  // it was.
  tapsim::Controller controller(
      scheduled({{.port = 0, .target = Target::data, .nth = 1, .fault = c.fault}}));
  controller.feed(0, abcde);
  controller.start();
  // Kept from before the exchange, because a hang-up gives the controller a different device.
  const std::string first_path = controller.device_path();
  testsupport::RawLine line(first_path);

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(line.send(hex(data_read_2)), 8);
  // Random bytes have no expected text, so this checks what must hold for them: the good reply's
  // length, different content and no valid checksum. The CRC taken over a whole valid frame, its
  // own checksum included, is 0.
  if (c.fault == Fault::garbage) {
    const Bytes got = line.receive(9);
    ASSERT_EQ(got.size(), 9U);
    EXPECT_NE(hex_bytes(got), good_reply_2);
    EXPECT_NE(tapsim::crc16(got), 0) << "garbage must not be a valid frame";
  } else {
    // Asks for 32 bytes, more than the longest reply of 18, so that surplus bytes would show up in
    // the comparison. A late reply needs a wait well beyond its 300 ms delay.
    EXPECT_EQ(hex_bytes(line.receive(32, c.fault == Fault::late ? 2000ms : 300ms, 60ms)), c.wire);
  }
  if (c.fault == Fault::late) {
    // Just a lower bound: a busy machine may deliver later, but an early reply means the delay was
    // not applied.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 290ms);
  }
  if (c.hangs_up) {
    // The end of file may come slightly after the reply, so one more read gives it up to a second.
    // That read must bring no data.
    EXPECT_TRUE(line.eof() || line.receive(1, 1000ms).empty());
    EXPECT_TRUE(line.eof()) << "the client's end reads end-of-file after the hang-up";
    // Cleared so that the check below sees the error from this send and not an older one.
    errno = 0;
    EXPECT_EQ(line.send(hex(count_read_0)), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(tcflush(line.fd(), TCIOFLUSH), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(controller.hangups(), 1U);
    // Fatal on failure, since the rest would otherwise open the dead device again.
    ASSERT_NE(controller.device_path(), first_path);
    // The new device serves.
    testsupport::RawLine again(controller.device_path());
    ASSERT_EQ(again.send(hex(count_read_0)), 8);
    // The count shows that the four bytes lost or delivered before the hang-up do not return on
    // the new device.
    EXPECT_EQ(hex_bytes(again.receive(7)), "01 03 02 00 01 79 84");  // one byte left
  } else {
    EXPECT_FALSE(line.eof());
    EXPECT_EQ(controller.hangups(), 0U);
  }
  const tapsim::PortAccount account = controller.account(0);
  EXPECT_EQ(account.waiting, c.waiting);
  // The delivered bytes and their running total are kept as separate members and must agree.
  EXPECT_EQ(account.delivered.size(), c.delivered);
  EXPECT_EQ(account.delivered_bytes, c.delivered);
  EXPECT_EQ(account.faulted_bytes, c.faulted);

  // The fault is in the trace beside the reply (recorded just after the write).
  const auto has_reply = [&controller] {
    const auto entries = controller.trace();
    return std::any_of(entries.begin(), entries.end(), [](const tapsim::TraceEntry& e) {
      return e.direction == tapsim::Direction::reply;
    });
  };
  // This holds for no-reply and hangup too: a reply entry is recorded with the fault's name
  // although nothing went out.
  ASSERT_TRUE(eventually(has_reply));
  // Copied once, so that the iterators below belong to the same container and stay valid while the
  // controller runs on.
  const auto trace = controller.trace();
  // The first reply belongs to the data read; after a hang-up the count read on the new device
  // adds another.
  const auto reply = std::find_if(trace.begin(), trace.end(), [](const tapsim::TraceEntry& e) {
    return e.direction == tapsim::Direction::reply;
  });
  ASSERT_NE(reply, trace.end());
  EXPECT_EQ(reply->note, c.fault == Fault::none ? "" : tapsim::fault_name(c.fault));
}

// A named table, because EveryKindHasACase searches it as well. In most faulted rows the four
// bytes asked for are lost (1 waiting, 4 faulted). The exception leaves all 5 waiting, and the
// duplicate and the hang-up after the reply still deliver 4. A late reply has the right bytes but
// counts as lost. The empty wire text of the garbage row is not compared.
const std::vector<WireCase> wire_cases{
    WireCase{Fault::none, good_reply_2, 1, 4, 0},
    WireCase{Fault::no_reply, "", 1, 0, 4},
    WireCase{Fault::bad_crc, "01 03 04 41 42 43 44 7F E7", 1, 0, 4},
    WireCase{Fault::exception, "01 83 04 40 F3", 5, 0, 0},
    WireCase{Fault::truncated, "01 03 04 41 42 43 44", 1, 0, 4},
    WireCase{Fault::wrong_byte_count, "01 03 02 41 42 08 25", 1, 0, 4},
    WireCase{Fault::garbage, "", 1, 0, 4},
    WireCase{Fault::late, good_reply_2, 1, 0, 4},
    WireCase{Fault::duplicate, "01 03 04 41 42 43 44 7F 18 01 03 04 41 42 43 44 7F 18", 1, 4, 0},
    WireCase{Fault::hangup, "", 1, 0, 4, true},
    WireCase{Fault::hangup_after_reply, good_reply_2, 1, 4, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FaultOnWire, testing::ValuesIn(wire_cases), [](const auto& info) {
  return testsupport::fault_test_name(info.param.fault);
});

// Makes a new line fault fail here until it gets a row above.
TEST(FaultOnWire, EveryKindHasACase) {
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    if (kind.medium == tapsim::Medium::tcp) continue;  // refused on a line (below)
    EXPECT_TRUE(std::any_of(wire_cases.begin(), wire_cases.end(), [&](const WireCase& c) {
      return c.fault == kind.fault;
    })) << kind.name;
  }
}

// A gateway's kinds cannot be injected on a line, random or scheduled.
TEST(FaultOnWire, AGatewaysKindsAreRefusedOnALine) {
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    if (kind.medium != tapsim::Medium::tcp) continue;
    // Construction alone has to refuse the kind; the controller is not started.
    tapsim::Options random = testsupport::unpaced();
    random.random_faults = {{kind.fault, 0.5}};
    try {
      tapsim::Controller controller(random);
      // Reached when the constructor does not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << kind.name << " accepted on a line";
    } catch (const tapsim::OptionError& error) {
      EXPECT_EQ(error.option(), tapsim::OptionError::Option::fault);
      // rfind from position 0 can match only at the start, so this is a prefix test: the message
      // must begin with the kind's name and a colon.
      EXPECT_EQ(error.detail().rfind(std::string(kind.name) + ": ", 0), 0U) << error.detail();
    }
    EXPECT_THROW(tapsim::Controller{scheduled({{.nth = 1, .fault = kind.fault}})},
                 tapsim::OptionError)
        << kind.name;
  }
}

// The count of 5 fills one register, 00 05. The altered reply claims 4 bytes and adds two zeros,
// so it is longer than the 7 bytes the client expects.
TEST(FaultOnWire, WrongByteCountOnACountReply) {
  tapsim::Controller controller(scheduled(
      {{.port = -1, .target = Target::count, .nth = 1, .fault = Fault::wrong_byte_count}}));
  controller.feed(0, abcde);
  controller.start();
  testsupport::RawLine line(controller.device_path());
  ASSERT_EQ(line.send(hex(count_read_0)), 8);
  EXPECT_EQ(hex_bytes(line.receive(16)), "01 03 04 00 05 00 00 EA 32");
}

TEST(FaultOnWire, LateReplyGoesFirstAndQueuedRequestsFollowInOrder) {
  tapsim::Controller controller(
      scheduled({{.port = 0, .target = Target::count, .nth = 1, .fault = Fault::late}}));
  controller.feed(0, abcde);
  controller.start();
  testsupport::RawLine line(controller.device_path());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(line.send(hex(count_read_0)), 8);
  std::this_thread::sleep_for(100ms);  // the client gives up and asks again meanwhile
  // Sent about 100 ms in, while the first reply is still held back until 300 ms. This request must
  // wait its turn: it is neither dropped nor answered first.
  ASSERT_EQ(line.send(hex(data_read_2)), 8);
  // Reads exactly the 7 bytes of the count reply, so that the data reply stays in the line for the
  // next read.
  const Bytes first = line.receive(7, 2000ms);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 290ms);
  EXPECT_EQ(hex_bytes(first), "01 03 02 00 05 78 47");
  EXPECT_EQ(hex_bytes(line.receive(9)), good_reply_2);
}

// ---- which replies scheduled and random faults pick ----

TEST(Schedule, TheThirdDataReplyGetsABadCrc) {
  // Count reads alternate with data reads, so the third data reply is the sixth reply overall. A
  // rule that counted every reply would hit the wrong one.
  tapsim::Controller controller(
      scheduled({{.port = -1, .target = Target::data, .nth = 3, .fault = Fault::bad_crc}}));
  controller.feed(0, Bytes(20, 'z'));
  controller.start();
  testsupport::RawLine line(controller.device_path());
  // One register is 2 bytes, so four reads take 8 of the 20 and never run short.
  const Bytes read_one = tapsim::read_request(1, 0x0307, 1);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(line.send(hex(count_read_0)), 8);
    EXPECT_TRUE(tapsim::crc16(line.receive(7)) == 0) << "count reads are never picked";
    ASSERT_EQ(line.send(read_one), 8);
    const Bytes reply = line.receive(7);
    ASSERT_EQ(reply.size(), 7U);
    EXPECT_EQ(tapsim::crc16(reply) == 0, i != 3) << "data reply " << i;
  }
  // Three good replies deliver 6 bytes and the spoiled one loses 2.
  EXPECT_EQ(controller.account(0).faulted_bytes, 2U);
  EXPECT_EQ(controller.account(0).delivered_bytes, 6U);
}

TEST(Schedule, PortAndTargetNarrowTheCount) {
  tapsim::Controller controller(scheduled({
      {.port = 1, .target = Target::count, .nth = 2, .fault = Fault::no_reply},
      {.port = -1, .target = Target::any, .nth = 5, .fault = Fault::exception},
  }));
  controller.start();
  testsupport::RawLine line(controller.device_path());
  const Bytes count1 = hex("01 03 04 06 00 01 65 3B");
  // Requests: c0 c1 c0 c1 (2nd count read of port 1: no reply) c0 (5th of all: exception).
  const std::vector<std::pair<Bytes, const char*>> steps{
      {hex(count_read_0), "01 03 02 00 00 B8 44"}, {count1, "01 03 02 00 00 B8 44"},
      {hex(count_read_0), "01 03 02 00 00 B8 44"}, {count1, ""},
      {hex(count_read_0), "01 83 04 40 F3"},       {count1, "01 03 02 00 00 B8 44"}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(line.send(steps[i].first), 8);
    const std::string expected = steps[i].second;
    // Asks for 7 bytes although the exception has 5; what did arrive is compared. Silence can only
    // be shown by waiting, hence the shorter limit for that step.
    EXPECT_EQ(hex_bytes(line.receive(7, expected.empty() ? 100ms : 1000ms)), expected)
        << "step " << i;
  }
}

// Runs 40 count reads against a new controller and returns each reply's fault from the trace, ""
// for a good one. Every call starts from the same state, so two results can differ only through
// seed and rate.
std::vector<std::string> fault_sequence(std::uint64_t seed, double rate) {
  tapsim::Options options = scheduled();
  options.seed = seed;
  // Both kinds send something, so a faulted exchange does not have to wait for silence.
  options.random_faults = {{Fault::bad_crc, rate}, {Fault::exception, rate}};
  tapsim::Controller controller(options);
  controller.start();
  testsupport::RawLine line(controller.device_path());
  for (int i = 0; i < 40; ++i) {
    line.send(hex(count_read_0));
    // The content is ignored because the trace tells the fault. Reading before the next send keeps
    // one request in flight at a time.
    line.receive(7, 500ms, 5ms);
  }
  const auto replies = [&controller] {
    const auto entries = controller.trace();
    return std::count_if(entries.begin(), entries.end(), [](const tapsim::TraceEntry& e) {
      return e.direction == tapsim::Direction::reply;
    });
  };
  // The last entry may be recorded after its reply was read. If it fails to come, the caller's
  // check for 40 entries catches it.
  eventually([&] { return replies() == 40; });
  std::vector<std::string> faults;
  for (const auto& entry : controller.trace()) {
    if (entry.direction == tapsim::Direction::reply) faults.push_back(entry.note);
  }
  return faults;
}

TEST(RandomFaults, ASeedReproducesTheDecisions) {
  const auto first = fault_sequence(7, 0.3);
  const auto again = fault_sequence(7, 0.3);
  const auto other = fault_sequence(8, 0.3);
  ASSERT_EQ(first.size(), 40U);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  const auto faulted =
      std::count_if(first.begin(), first.end(), [](auto& f) { return !f.empty(); });
  // Of 40 replies, 6 to 34 may be faulted: enough to prove that the rate works, without tying the
  // test to one generator.
  EXPECT_GT(faulted, 5);
  EXPECT_LT(faulted, 35);
}

TEST(RandomFaults, RatesZeroAndOne) {
  const auto never = fault_sequence(3, 0.0);
  EXPECT_TRUE(std::all_of(never.begin(), never.end(), [](auto& f) { return f.empty(); }));
  // Both rates are 1.0, so the first in the list wins each time and exception is never chosen.
  const auto always = fault_sequence(3, 1.0);
  EXPECT_TRUE(std::all_of(always.begin(), always.end(), [](auto& f) { return f == "bad-crc"; }));
}

// ---- the link across hang-ups ----

TEST(Link, CreatedRepointedAfterAHangupAndRemovedOnStop) {
  const testsupport::TempDir dir;
  const std::string link = dir / "controller";
  {
    tapsim::Options options =
        scheduled({{.port = -1, .target = Target::any, .nth = 1, .fault = Fault::hangup}});
    options.link = link;
    options.hangup_outage = 300ms;
    tapsim::Controller controller(options);
    // The constructor makes the link, so clients can find the device before start is called.
    ASSERT_TRUE(is_symlink(link));
    const std::string first = controller.device_path();
    EXPECT_EQ(link_target(link), first);
    controller.start();

    testsupport::RawLine line(link);
    ASSERT_EQ(line.send(hex(count_read_0)), 8);
    // Waits for the hang-up; the faulted request brings no bytes.
    line.receive(1, 1000ms);
    EXPECT_TRUE(line.eof());
    // During the outage the link leads nowhere, so a reconnect fails.
    EXPECT_FALSE(fs::exists(link));
    // The braces matter: with parentheses the statement would declare a variable called link
    // instead of opening the device.
    EXPECT_THROW(testsupport::RawLine{link}, std::system_error);
    ASSERT_TRUE(eventually([&] { return fs::exists(link); }, 2000ms));
    EXPECT_NE(link_target(link), first);
    EXPECT_EQ(link_target(link), controller.device_path());

    // The rule has fired on the first request, so this one is served although it comes through a
    // new device.
    testsupport::RawLine again(link);
    ASSERT_EQ(again.send(hex(count_read_0)), 8);
    EXPECT_EQ(hex_bytes(again.receive(7)), "01 03 02 00 00 B8 44");
    controller.stop();
    // exists alone would miss a dangling link left behind, so both are checked.
    EXPECT_FALSE(fs::exists(link) || is_symlink(link));
  }
}

// With no outage set, the link must move before the old device closes. A client that reconnects as
// soon as it reads end of file then finds the new one.
TEST(Link, WithoutOutageTheLinkLeadsToTheNewDeviceAtOnce) {
  const testsupport::TempDir dir;
  const std::string link = dir / "controller";
  tapsim::Options options = scheduled(
      {{.port = -1, .target = Target::any, .nth = 1, .fault = Fault::hangup_after_reply}});
  options.link = link;
  tapsim::Controller controller(options);
  controller.start();
  const std::string first = controller.device_path();
  testsupport::RawLine line(link);
  ASSERT_EQ(line.send(hex(count_read_0)), 8);
  EXPECT_EQ(hex_bytes(line.receive(7)), "01 03 02 00 00 B8 44");
  line.receive(1, 1000ms);
  EXPECT_TRUE(line.eof());
  // Checked once, without polling, since a short delay here would be the very error this test
  // looks for.
  EXPECT_NE(link_target(link), first);  // already re-pointed when the old end died
  testsupport::RawLine again(link);
  ASSERT_EQ(again.send(hex(count_read_0)), 8);
  EXPECT_EQ(hex_bytes(again.receive(7)), "01 03 02 00 00 B8 44");
  controller.stop();
  EXPECT_FALSE(is_symlink(link));
}

TEST(Link, RefusesToReplaceAFile) {
  const testsupport::TempDir dir;
  const std::string path = dir.file("file", "keep me");
  tapsim::Options options;
  options.link = path;
  // The refusal comes from the constructor, before anything is put in the file's place.
  EXPECT_THROW(tapsim::Controller{options}, std::invalid_argument);
  EXPECT_TRUE(fs::is_regular_file(path));
}

// ---- line settings, trace file, feeds ----

TEST(LineSettings, WhatTheClientSet) {
  tapsim::Controller controller(scheduled());
  controller.start();
  // Without a client there are no settings to report, so the optional is empty.
  EXPECT_FALSE(controller.line_settings().has_value());
  // B57600 is a termios code and on Linux not the number 57600, so the controller has to translate
  // it.
  testsupport::RawLine line(controller.device_path(), B57600);
  ASSERT_EQ(line.send(hex(count_read_0)), 8);
  line.receive(7);
  const auto settings = controller.line_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->baud, 57600U);
  EXPECT_EQ(settings->stop_bits, 2);
  EXPECT_EQ(settings->data_bits, 8);  // a pty always reports 8 data bits, no parity
  EXPECT_EQ(settings->parity, 'N');
}

// Three requests make six entries: request and reply, request and spoiled reply, then a request
// for unit 2 and the event that it was ignored.
TEST(Trace, FileHasOneLineAFrame) {
  const testsupport::TempDir dir;
  tapsim::Options options =
      scheduled({{.port = -1, .target = Target::any, .nth = 2, .fault = Fault::bad_crc}});
  options.trace_path = dir / "trace";
  std::vector<tapsim::TraceEntry> kept;
  {
    tapsim::Controller controller(options);
    controller.feed(0, abcde);
    controller.start();
    testsupport::RawLine line(controller.device_path());
    line.send(hex(count_read_0));
    line.receive(7);
    line.send(hex(data_read_2));
    line.receive(9);
    line.send(hex("02 03 03 06 00 01 64 7C"));
    // The frame for unit 2 gets no reply, so there is nothing to receive; the pause lets its
    // entries reach the trace.
    line.extra(50ms);
    // Taken while the controller lives. The file is read after the block, once the destructor has
    // run.
    kept = controller.trace();
    EXPECT_EQ(kept.size(), 6U);
  }
  std::ifstream in(options.trace_path);
  std::vector<std::string> lines;
  for (std::string text; std::getline(in, text);) lines.push_back(text);
  ASSERT_EQ(lines.size(), 6U);
  // Fatal, because the loop uses the same index for both lists.
  ASSERT_EQ(kept.size(), 6U);
  for (std::size_t i = 0; i < lines.size(); ++i) {  // the file says what the memory holds
    const auto entry = tapsim::parse_trace_line(lines[i]);
    ASSERT_TRUE(entry.has_value()) << lines[i];
    // The file holds the time as decimal text, so it may differ by rounding.
    EXPECT_NEAR(entry->seconds, kept[i].seconds, 1e-6) << lines[i];
    EXPECT_EQ(entry->direction, kept[i].direction) << lines[i];
    EXPECT_EQ(entry->bytes, kept[i].bytes) << lines[i];
    EXPECT_EQ(entry->note, kept[i].note) << lines[i];
  }
  EXPECT_NE(lines[0].find(" req 01 03 03 06 00 01 64 4F"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" rep 01 03 02 00 05 78 47"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(" rep 01 03 04 41 42 43 44 7F E7 bad-crc"), std::string::npos)
      << lines[3];
  EXPECT_NE(lines[5].find(" evt ignored: unit 2"), std::string::npos) << lines[5];
}

TEST(Feeds, FromADescriptorAtARate) {
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(pipe(pipe_fds.data()), 0);
  const Bytes data = testsupport::pattern(300);
  // Nobody reads the pipe yet; 300 bytes fit in its buffer, so the write does not block.
  ASSERT_EQ(write(pipe_fds[1], data.data(), data.size()), 300);
  // With the writing end closed the feeder reaches end of file after the last byte, and
  // feeds_finished can become true.
  close(pipe_fds[1]);
  tapsim::Controller controller(scheduled());
  const auto begin = std::chrono::steady_clock::now();
  // Feeding does not need start: the controller in this test is never started.
  controller.feed_from(1, pipe_fds[0], 1000.0);  // 300 bytes take 0.3 s
  EXPECT_FALSE(controller.feeds_finished());
  std::this_thread::sleep_for(100ms);
  const std::size_t early = controller.account(1).waiting;
  // At 1000 bytes a second about 100 should have come in after 100 ms. The wide bounds allow for
  // scheduling, yet rule out a feed that delivers everything at once.
  EXPECT_GT(early, 50U);
  EXPECT_LT(early, 250U);
  ASSERT_TRUE(eventually([&] { return controller.feeds_finished(); }, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 280ms);
  EXPECT_EQ(controller.account(1).waiting, 300U);
  // Stops the feeder before its descriptor is closed, so that it cannot read from a closed or
  // reused number.
  controller.stop();
  close(pipe_fds[0]);
}

TEST(Feeds, StopEndsAFeederThatWaits) {
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(pipe(pipe_fds.data()), 0);
  {
    tapsim::Controller controller(scheduled());
    controller.start();
    // The writing end stays open, so after two bytes the feeder waits for more and sees no end of
    // file.
    controller.feed_from(0, pipe_fds[0], 0);
    ASSERT_EQ(write(pipe_fds[1], "xy", 2), 2);
    ASSERT_TRUE(eventually([&] { return controller.account(0).waiting == 2; }));
    // Confirms that the feeder is still running when the block ends; a destructor that failed to
    // wake it would hang the test there.
    EXPECT_FALSE(controller.feeds_finished());
  }  // the destructor stops the feeder blocked on an open pipe
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
