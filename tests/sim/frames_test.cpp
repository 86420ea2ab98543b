// The simulator's frames against the literal request frames that tapline sends and the
// controller's register map: requests written raw to the pty slave, replies read back raw. Expected
// replies carry CRCs computed by an independent implementation.
#include "frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller.hpp"
#include "sim_fixtures.hpp"

namespace {

using tapsim::hex_bytes;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::pattern;
using namespace std::chrono_literals;

// ---- pure helpers ----

struct CrcCase {
  // Also becomes the test's name suffix through the generator lambda, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  const char* frame;  // with its CRC, low-order byte first
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Failures then show the case name instead of the struct's raw bytes.
void PrintTo(const CrcCase& c, std::ostream* os) {
  *os << c.name;
}

class LiteralFrame : public testing::TestWithParam<CrcCase> {};

// For "64 4F" at the end of a frame, crc16 must return 0x4F64: the low byte 0x64 goes first on the
// wire, then 0x4F.
TEST_P(LiteralFrame, Crc16MatchesTheLastTwoBytesLowFirst) {
  const Bytes frame = hex(GetParam().frame);
  // The CRC covers everything but its own two bytes. A case needs at least two bytes, or size() -
  // 2 wraps round.
  const std::uint16_t crc = tapsim::crc16(std::span(frame).first(frame.size() - 2));
  EXPECT_EQ(frame[frame.size() - 2], crc & 0xFF);
  EXPECT_EQ(frame[frame.size() - 1], crc >> 8);
}

INSTANTIATE_TEST_SUITE_P(Requests, LiteralFrame,
                         testing::Values(CrcCase{"count_read_port0", "01 03 03 06 00 01 64 4F"},
                                         CrcCase{"count_read_port1", "01 03 04 06 00 01 65 3B"},
                                         CrcCase{"full_data_read_port0", "01 03 03 07 00 40 F5 BF"},
                                         CrcCase{"full_data_read_port1", "01 03 04 07 00 40 F4 CB"},
                                         CrcCase{"count_reply_5", "01 03 02 00 05 78 47"},
                                         CrcCase{"exception_reply_3", "01 83 03 01 31"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The arguments are unit, first register and quantity. Both 16-bit fields go high byte first,
// unlike the CRC: 0x0307 becomes 03 07 and 64 becomes 00 40.
TEST(ReadRequest, BuildsTheLiteralRequests) {
  EXPECT_EQ(hex_bytes(tapsim::read_request(1, 0x0306, 1)), "01 03 03 06 00 01 64 4F");
  EXPECT_EQ(hex_bytes(tapsim::read_request(1, 0x0406, 1)), "01 03 04 06 00 01 65 3B");
  EXPECT_EQ(hex_bytes(tapsim::read_request(1, 0x0307, 64)), "01 03 03 07 00 40 F5 BF");
  EXPECT_EQ(hex_bytes(tapsim::read_request(1, 0x0407, 64)), "01 03 04 07 00 40 F4 CB");
}

// ---- on the line ----

struct FrameCase {
  const char* name;
  Bytes port0;  // fed before the request
  Bytes port1;
  const char* request;
  const char* reply;     // "" for no reply; "*" to check structurally below
  // Counted in bytes, not registers: one register read from ABCDE leaves 3.
  std::size_t waiting0;  // after the request
  std::size_t waiting1;
  // Left at 0 by the cases that hand out nothing. It must not exceed the size of the port's feed,
  // because the test advances an iterator of the feed by it.
  std::size_t delivered0 = 0;  // bytes of port0 handed out, from the start of its feed
  std::size_t delivered1 = 0;
};

const Bytes hello{'H', 'E', 'L', 'L', 'O'};
const Bytes abcde{'A', 'B', 'C', 'D', 'E'};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

class Frames : public testing::TestWithParam<FrameCase> {};

// Each case gets its own controller, so the accounts hold only what this one request did. Both
// ports are checked even though a request concerns one, which shows that the other is left alone.
TEST_P(Frames, ControllerAnswersOnThePty) {
  const FrameCase& c = GetParam();
  tapsim::Controller controller(testsupport::unpaced());
  // Fed before start(), so the request finds all the bytes already waiting.
  controller.feed(0, c.port0);
  controller.feed(1, c.port1);
  controller.start();
  testsupport::RawLine line(controller.device_path());

  // Each request in the table is 8 bytes: unit, function, two of address, two of quantity, two of
  // CRC. If the write falls short, the test stops here.
  ASSERT_EQ(line.send(hex(c.request)), 8);
  const Bytes expected = hex(c.reply);
  // The absence of a reply can only be seen by listening for a while, so these cases take the
  // whole 150 ms.
  if (expected.empty()) {
    EXPECT_EQ(hex_bytes(line.extra(150ms)), "") << "no reply expected";
  } else {
    // Reads just the expected length, so that surplus bytes are left for the extra() check that
    // follows.
    EXPECT_EQ(hex_bytes(line.receive(expected.size())), hex_bytes(expected));
    EXPECT_EQ(hex_bytes(line.extra()), "") << "nothing after the reply";
  }
  const tapsim::PortAccount a0 = controller.account(0);
  const tapsim::PortAccount a1 = controller.account(1);
  EXPECT_EQ(a0.waiting, c.waiting0);
  EXPECT_EQ(a1.waiting, c.waiting1);
  // What was delivered must be a prefix of the feed, without padding: three registers from ABCDE
  // send six bytes, but only five count as delivered.
  EXPECT_EQ(hex_bytes(a0.delivered),
            hex_bytes(Bytes(c.port0.begin(), c.port0.begin() + c.delivered0)));
  EXPECT_EQ(hex_bytes(a1.delivered),
            hex_bytes(Bytes(c.port1.begin(), c.port1.begin() + c.delivered1)));
  // No fault is scheduled here, so bytes leave the buffer only as delivered ones.
  EXPECT_EQ(a0.faulted_bytes + a1.faulted_bytes, 0U);
}

// An exception reply sets the top bit of the function (03 becomes 83) and drops nothing, so all 5
// bytes stay waiting. Code 01 refuses the function, 02 the address, 03 the quantity. The quantity
// limit comes before the address: from the count register, 2 registers give 02 but 126 give 03.
// The data limit is 64 registers, so 0x41 (65) is already refused with 03.
INSTANTIATE_TEST_SUITE_P(
    Map, Frames,
    testing::Values(
        FrameCase{
            "count_port0", hello, {}, "01 03 03 06 00 01 64 4F", "01 03 02 00 05 78 47", 5, 0},
        FrameCase{"count_port1", hello, pattern(300), "01 03 04 06 00 01 65 3B",
                  "01 03 02 01 2C B8 09", 5, 300},
        FrameCase{"count_empty", {}, {}, "01 03 03 06 00 01 64 4F", "01 03 02 00 00 B8 44", 0, 0},
        FrameCase{"data_pads_with_zeros_drops_real_bytes", abcde, hello, "01 03 03 07 00 03 B4 4E",
                  "01 03 06 41 42 43 44 45 00 31 6A", 0, 5, 5, 0},
        FrameCase{"data_high_byte_first",
                  abcde,
                  {},
                  "01 03 03 07 00 01 35 8F",
                  "01 03 02 41 42 08 25",
                  3,
                  0,
                  2,
                  0},
        FrameCase{"data_port1_two_registers",
                  {},
                  abcde,
                  "01 03 04 07 00 02 74 FA",
                  "01 03 04 41 42 43 44 7F 18",
                  0,
                  1,
                  0,
                  4},
        FrameCase{"data_lone_byte_padded",
                  {'A'},
                  {},
                  "01 03 03 07 00 01 35 8F",
                  "01 03 02 41 00 88 14",
                  0,
                  0,
                  1,
                  0},
        FrameCase{"data_nothing_waiting",
                  {},
                  {},
                  "01 03 04 07 00 01 34 FB",
                  "01 03 02 00 00 B8 44",
                  0,
                  0},
        FrameCase{
            "illegal_function_04", hello, {}, "01 04 03 06 00 01 D1 8F", "01 84 01 82 C0", 5, 0},
        FrameCase{
            "illegal_function_06", hello, {}, "01 06 03 07 00 01 F9 8F", "01 86 01 83 A0", 5, 0},
        FrameCase{
            "illegal_address_0000", hello, {}, "01 03 00 00 00 01 84 0A", "01 83 02 C0 F1", 5, 0},
        FrameCase{"illegal_address_inside_data",
                  hello,
                  {},
                  "01 03 03 08 00 01 05 8C",
                  "01 83 02 C0 F1",
                  5,
                  0},
        FrameCase{"illegal_address_below_count",
                  hello,
                  {},
                  "01 03 03 05 00 01 94 4F",
                  "01 83 02 C0 F1",
                  5,
                  0},
        FrameCase{"count_register_and_beyond",
                  hello,
                  {},
                  "01 03 03 06 00 02 24 4E",
                  "01 83 02 C0 F1",
                  5,
                  0},
        FrameCase{
            "over_64_data_registers", hello, {}, "01 03 03 07 00 41 34 7F", "01 83 03 01 31", 5, 0},
        FrameCase{"quantity_0", hello, {}, "01 03 03 07 00 00 F4 4F", "01 83 03 01 31", 5, 0},
        FrameCase{
            "quantity_126_data", hello, {}, "01 03 03 07 00 7E 74 6F", "01 83 03 01 31", 5, 0},
        FrameCase{
            "quantity_126_count", hello, {}, "01 03 03 06 00 7E 25 AF", "01 83 03 01 31", 5, 0},
        FrameCase{"other_unit_no_reply", hello, {}, "02 03 03 06 00 01 64 7C", "", 5, 0},
        FrameCase{"broadcast_no_reply", hello, {}, "00 03 03 06 00 01 65 9E", "", 5, 0},
        FrameCase{"bad_crc_no_reply", hello, {}, "01 03 03 06 00 01 64 4E", "", 5, 0},
        FrameCase{
            "bad_crc_data_read_drops_nothing", hello, {}, "01 03 03 07 00 40 F5 BE", "", 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The full data reads: 133 bytes, 128 data bytes in feed order, CRC low first, and
// exactly those 128 bytes dropped.
class FullDataRead : public testing::TestWithParam<int> {};

// The 133 bytes are 3 of header, 64 registers of 2 bytes and 2 of CRC. Of 200 bytes fed, the first
// read takes 128 and leaves 72, so the second has to pad.
TEST_P(FullDataRead, Is133BytesAndDropsWhatItReturned) {
  const int port = GetParam();
  tapsim::Controller controller(testsupport::unpaced());
  const Bytes feed = pattern(200, 0x21);
  controller.feed(port, feed);
  controller.start();
  testsupport::RawLine line(controller.device_path());

  ASSERT_EQ(line.send(hex(port == 0 ? "01 03 03 07 00 40 F5 BF" : "01 03 04 07 00 40 F4 CB")), 8);
  // Asks for more than the 133 bytes expected, so that an overlong reply shows up in the size
  // check instead of being cut off.
  const Bytes reply = line.receive(200);
  ASSERT_EQ(reply.size(), 133U);
  // Unit 1, function 3 and the byte count, 0x80 for 128.
  EXPECT_EQ(hex_bytes(Bytes(reply.begin(), reply.begin() + 3)), "01 03 80");
  EXPECT_EQ(hex_bytes(Bytes(reply.begin() + 3, reply.end() - 2)),
            hex_bytes(Bytes(feed.begin(), feed.begin() + 128)));
  const std::uint16_t crc = tapsim::crc16(std::span(reply).first(131));
  EXPECT_EQ(reply[131], crc & 0xFF);
  EXPECT_EQ(reply[132], crc >> 8);
  EXPECT_EQ(controller.account(port).waiting, 72U);

  // A second read starts at the first byte not yet handed out.
  ASSERT_EQ(line.send(hex(port == 0 ? "01 03 03 06 00 01 64 4F" : "01 03 04 06 00 01 65 3B")), 8);
  // 0x48 is 72. Reading the count drops nothing, so the data read below still starts at byte 128
  // of the feed.
  EXPECT_EQ(hex_bytes(line.receive(7)), "01 03 02 00 48 B8 72");  // 72 waiting
  // Asks for 64 registers although only 72 bytes wait: the reply keeps its full length and zeros
  // fill the gap.
  ASSERT_EQ(line.send(tapsim::read_request(1, tapsim::first_data_register[port], 64)), 8);
  const Bytes rest = line.receive(200);
  ASSERT_EQ(rest.size(), 133U);
  EXPECT_EQ(hex_bytes(Bytes(rest.begin() + 3, rest.begin() + 3 + 72)),
            hex_bytes(Bytes(feed.begin() + 128, feed.end())));
  // 128 - 72 = 56 bytes of padding.
  EXPECT_EQ(hex_bytes(Bytes(rest.begin() + 3 + 72, rest.end() - 2)), hex_bytes(Bytes(56, 0)));
  // The two reads together delivered the feed once, in order, and the 56 zeros are not in the
  // account.
  EXPECT_EQ(hex_bytes(controller.account(port).delivered), hex_bytes(feed));
  EXPECT_EQ(controller.account(port).data_requests, 2U);
  EXPECT_EQ(controller.account(port).count_requests, 1U);
}

INSTANTIATE_TEST_SUITE_P(Ports, FullDataRead, testing::Values(0, 1),
                         [](const auto& info) { return "port" + std::to_string(info.param); });

// The count is a single 16-bit register. Cut to 16 bits, 70000 would read as 4464 (11 70), far
// fewer than are waiting; the reply must be FF FF.
TEST(Count, SaturatesAt65535) {
  tapsim::Controller controller(testsupport::unpaced(70000));
  controller.feed(0, Bytes(70000, 'x'));
  controller.start();
  testsupport::RawLine line(controller.device_path());
  ASSERT_EQ(line.send(hex("01 03 03 06 00 01 64 4F")), 8);
  EXPECT_EQ(hex_bytes(line.receive(7)), "01 03 02 FF FF B9 F4");
}

// The override changes only the number reported: with 5 bytes waiting the reply says 1, and the
// bytes stay in the buffer.
TEST(Count, OverrideReportsTheGivenValue) {
  tapsim::Controller controller(testsupport::unpaced());
  controller.feed(0, hello);
  controller.set_count_override(0, 1);
  controller.start();
  testsupport::RawLine line(controller.device_path());
  ASSERT_EQ(line.send(hex("01 03 03 06 00 01 64 4F")), 8);
  EXPECT_EQ(hex_bytes(line.receive(7)), "01 03 02 00 01 79 84");
  // Clearing the override while the controller runs brings back the true count, still 5.
  controller.set_count_override(0, std::nullopt);
  ASSERT_EQ(line.send(hex("01 03 03 06 00 01 64 4F")), 8);
  EXPECT_EQ(hex_bytes(line.receive(7)), "01 03 02 00 05 78 47");
}

// The controller is never started, since feed() does this accounting itself. The second feed is
// split at the limit: 7 bytes are in, 3 of the next 8 fit and 5 overflow. Arrived bytes include
// the dropped ones, so 15 = 10 + 5.
TEST(Buffer, OverflowIsDroppedAndCounted) {
  tapsim::Options options;
  options.buffer_limit = 10;
  tapsim::Controller controller(options);
  controller.feed(1, pattern(7));
  controller.feed(1, pattern(8));
  const tapsim::PortAccount account = controller.account(1);
  EXPECT_EQ(account.waiting, 10U);
  EXPECT_EQ(account.overflow_bytes, 5U);
  EXPECT_EQ(account.arrived_bytes, 15U);
}

// No silence parts the two frames, so the first must be recognised as complete within the 16
// bytes. The order shows in the count: it is 5, taken before the data read removes 2.
TEST(Framing, RequestsInOneWriteAreAnsweredInOrder) {
  tapsim::Controller controller(testsupport::unpaced());
  controller.feed(0, abcde);
  controller.start();
  testsupport::RawLine line(controller.device_path());
  ASSERT_EQ(line.send(hex("01 03 03 06 00 01 64 4F 01 03 03 07 00 01 35 8F")), 16);
  EXPECT_EQ(hex_bytes(line.receive(14)), "01 03 02 00 05 78 47 01 03 02 41 42 08 25");
}

// This request is 7 bytes, one fewer than a register read, so waiting for 8 would never finish it.
// The reply is exception 01 with function 0x2B | 0x80 = 0xAB.
TEST(Framing, OtherFunctionsEndAtASilence) {
  tapsim::Controller controller(testsupport::unpaced());
  controller.start();
  testsupport::RawLine line(controller.device_path());
  ASSERT_EQ(line.send(hex("01 2B 0E 01 01 B1 B7")), 7);
  EXPECT_EQ(hex_bytes(line.receive(5)), "01 AB 01 9E F0");
}

TEST(Framing, AfterAStrayByteTheNextRequestIsServed) {
  tapsim::Controller controller(testsupport::unpaced());
  controller.feed(0, hello);
  controller.start();
  testsupport::RawLine line(controller.device_path());
  ASSERT_EQ(line.send(hex("55")), 1);
  // Checks that the stray byte gets no answer, and also leaves the silence that parts it from the
  // next request. Sent at once, the request would follow 55 as if in the same frame.
  EXPECT_EQ(hex_bytes(line.extra(50ms)), "");
  ASSERT_EQ(line.send(hex("01 03 03 06 00 01 64 4F")), 8);
  EXPECT_EQ(hex_bytes(line.receive(7)), "01 03 02 00 05 78 47");
}

}  // namespace
