// The controller model without a line: decoding requests against the register map, the replies
// built from the buffers, and the accounts of each port.
#include "registers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sim_fixtures.hpp"
#include "trace.hpp"

namespace {

using tapsim::DataFate;
using tapsim::Registers;
using tapsim::RequestKind;
using testsupport::Bytes;
using testsupport::hex;

// ---- decoding ----

struct DecodeCase {
  const char* name;
  const char* frame;
  // Whole request as hex text, CRC included. For "01 03 03 07 00 40 F5 BF" that is unit 1,
  // function 3, address 0x0307, quantity 0x0040 = 64, then the CRC with its low byte first.
  RequestKind kind;
  // Stays -1 for exceptions, even where the address belongs to a port, as in data_65.
  int port = -1;
  unsigned quantity = 0;
  std::uint8_t exception_code = 0;
  const char* why_ignored = "";
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages, where it would otherwise dump the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, AgainstTheRegisterMap) {
  const DecodeCase& c = GetParam();
  const tapsim::Request request = tapsim::decode_request(hex(c.frame));
  EXPECT_EQ(request.kind, c.kind);
  EXPECT_EQ(request.why_ignored, c.why_ignored);
  // An ignored frame gets no reply, so only its kind and reason are compared.
  if (c.kind == RequestKind::ignored) return;
  EXPECT_EQ(request.port, c.port);
  EXPECT_EQ(request.exception_code, c.exception_code);
  // The table leaves the quantity at 0 for exceptions, although data_65 really asks for 65, so
  // comparing it would be meaningless.
  if (c.kind != RequestKind::exception) {
    EXPECT_EQ(request.quantity, c.quantity);
  }
}

// The quantity is judged before the address range: 126 registers from the count address give code
// 0x03, since the protocol allows at most 125 in one read, while two registers from there give
// 0x02. The bad_crc frame is count_port0 with only its last byte changed.
INSTANTIATE_TEST_SUITE_P(
    Map, Decode,
    testing::Values(
        DecodeCase{"count_port0", "01 03 03 06 00 01 64 4F", RequestKind::count_read, 0, 1},
        DecodeCase{"count_port1", "01 03 04 06 00 01 65 3B", RequestKind::count_read, 1, 1},
        DecodeCase{"data_port0_64", "01 03 03 07 00 40 F5 BF", RequestKind::data_read, 0, 64},
        DecodeCase{"data_port1_1", "01 03 04 07 00 01 34 FB", RequestKind::data_read, 1, 1},
        DecodeCase{"function_04", "01 04 03 06 00 01 D1 8F", RequestKind::exception, -1, 0, 0x01},
        DecodeCase{"address_0000", "01 03 00 00 00 01 84 0A", RequestKind::exception, -1, 0, 0x02},
        DecodeCase{"inside_data", "01 03 03 08 00 01 05 8C", RequestKind::exception, -1, 0, 0x02},
        DecodeCase{"count_of_two", "01 03 03 06 00 02 24 4E", RequestKind::exception, -1, 0, 0x02},
        DecodeCase{"data_65", "01 03 03 07 00 41 34 7F", RequestKind::exception, -1, 0, 0x03},
        DecodeCase{"quantity_0", "01 03 03 07 00 00 F4 4F", RequestKind::exception, -1, 0, 0x03},
        DecodeCase{"count_126", "01 03 03 06 00 7E 25 AF", RequestKind::exception, -1, 0, 0x03},
        DecodeCase{"other_unit", "02 03 03 06 00 01 64 7C", RequestKind::ignored, -1, 0, 0,
                   "ignored: unit 2"},
        DecodeCase{"broadcast", "00 03 03 06 00 01 65 9E", RequestKind::ignored, -1, 0, 0,
                   "ignored: unit 0"},
        DecodeCase{"bad_crc", "01 03 03 06 00 01 64 4E", RequestKind::ignored, -1, 0, 0,
                   "ignored: bad CRC"},
        DecodeCase{"short", "01 03 03", RequestKind::ignored, -1, 0, 0, "ignored: short frame"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- answers and accounts ----

tapsim::Request data_read(int port, unsigned registers) {
  return tapsim::decode_request(tapsim::read_request(1, tapsim::first_data_register[port],
                                                     static_cast<std::uint16_t>(registers)));
}

tapsim::Request count_read(int port) {
  return tapsim::decode_request(tapsim::read_request(1, tapsim::count_register[port], 1));
}

// An odd number of bytes, so that a read can end with a half-filled register.
const Bytes abcde{'A', 'B', 'C', 'D', 'E'};

// In each case the three numbers add up to the five bytes fed, because a byte is in exactly one of
// these places.
struct FateCase {
  const char* name;
  DataFate fate;
  std::size_t waiting;  // of the five bytes, after a read of two registers
  std::size_t delivered;
  std::size_t faulted;
};

void PrintTo(const FateCase& c, std::ostream* os) {
  *os << c.name;
}

class DataRead : public testing::TestWithParam<FateCase> {};

TEST_P(DataRead, TheReplyCarriesTheBytesAndTheirFateIsAccounted) {
  const FateCase& c = GetParam();
  // The first argument is the buffer's capacity in bytes for each port, the second whether
  // delivered bytes are kept as well as counted.
  Registers registers(4096, true);
  registers.feed(0, abcde);
  const tapsim::Request request = data_read(0, 2);
  // Requests are tallied by this call and not by answer(), so a test that checks the tally must
  // make both.
  registers.count_request(request);
  // The reply is the same for all three fates: unit, function, byte count 4, "ABCD" and the CRC.
  // The fate only decides what happens to the buffer and the accounts.
  EXPECT_EQ(tapsim::hex_bytes(registers.answer(request, c.fate)), "01 03 04 41 42 43 44 7F 18");
  const tapsim::PortAccount account = registers.account(0);
  EXPECT_EQ(account.waiting, c.waiting);
  EXPECT_EQ(account.delivered.size(), c.delivered);
  EXPECT_EQ(account.delivered_bytes, c.delivered);
  EXPECT_EQ(account.faulted_bytes, c.faulted);
  EXPECT_EQ(account.data_requests, 1U);
  // No byte may vanish from the books. For the delivered case this is 5 = 4 + 0 + 0 + 1.
  EXPECT_EQ(account.arrived_bytes, account.delivered_bytes + account.faulted_bytes +
                                       account.overflow_bytes + account.waiting);
  // The next read starts at the first byte still waiting.
  const Bytes next = registers.answer(data_read(0, 1), DataFate::delivered);
  // Index 3 is the first data byte, after unit, function and byte count. A kept read leaves 'A' in
  // front, while the other fates have used up four bytes and leave 'E'.
  EXPECT_EQ(next[3], c.waiting == 1 ? 'E' : 'A');
}

INSTANTIATE_TEST_SUITE_P(Fates, DataRead,
                         testing::Values(FateCase{"delivered", DataFate::delivered, 1, 4, 0},
                                         FateCase{"faulted", DataFate::faulted, 1, 0, 4},
                                         FateCase{"kept", DataFate::kept, 5, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataRead, PadsWithZerosAndTakesOnlyTheRealBytes) {
  Registers registers(4096, true);
  registers.feed(1, abcde);
  // Three registers need six bytes and five are waiting, so the last register is 'E' followed by a
  // zero. The byte count still says 6.
  EXPECT_EQ(tapsim::hex_bytes(registers.answer(data_read(1, 3), DataFate::delivered)),
            "01 03 06 41 42 43 44 45 00 31 6A");
  EXPECT_EQ(registers.account(1).delivered, abcde);
  EXPECT_EQ(registers.account(1).waiting, 0U);
  EXPECT_EQ(registers.account(0).arrived_bytes, 0U) << "the other port is untouched";
}

TEST(DataRead, WithoutKeepingTheBytesTheyAreStillCounted) {
  Registers registers(4096, false);
  registers.feed(0, abcde);
  registers.answer(data_read(0, 2), DataFate::delivered);
  EXPECT_TRUE(registers.account(0).delivered.empty());
  EXPECT_EQ(registers.account(0).delivered_bytes, 4U);
}

// A reply a hang-up flushed unread: its bytes leave what the client got, and only those.
TEST(DataRead, LostInFlightMovesTheLastReplysBytesFromDeliveredToFaulted) {
  for (const bool keep : {true, false}) {
    Registers registers(4096, keep);
    registers.feed(0, abcde);
    registers.answer(data_read(0, 1), DataFate::delivered);  // "AB", read
    registers.answer(data_read(0, 1), DataFate::delivered);  // "CD", flushed
    // Takes back the last two bytes of port 0. Of the five fed, two stay delivered, two become
    // faulted and one is still waiting.
    registers.lost_in_flight(0, 2);
    const tapsim::PortAccount account = registers.account(0);
    // When the bytes are not kept there is no list to shorten, and only the counters move.
    const Bytes read_by_the_client = keep ? Bytes{'A', 'B'} : Bytes{};
    EXPECT_EQ(account.delivered, read_by_the_client) << "keep " << keep;
    EXPECT_EQ(account.delivered_bytes, 2U);
    EXPECT_EQ(registers.delivered_bytes(0), 2U);
    EXPECT_EQ(account.faulted_bytes, 2U);
    EXPECT_EQ(account.arrived_bytes, account.delivered_bytes + account.faulted_bytes +
                                         account.overflow_bytes + account.waiting);
  }
}

TEST(Answer, EachIsAsLongAsReplyLengthSays) {
  Registers registers(4096, true);
  registers.feed(0, testsupport::pattern(300));
  for (const char* frame : {"01 03 03 06 00 01 64 4F", "01 03 03 07 00 40 F5 BF",
                            "01 03 03 07 00 01 35 8F", "01 04 03 06 00 01 D1 8F"}) {
    const tapsim::Request request = tapsim::decode_request(hex(frame));
    // The kept fate leaves the buffer as it was, so every frame in the loop meets the same 300
    // bytes. The lengths are 7, 133, 7 and 5; the second is 3 header bytes, 128 of data and 2 of
    // CRC.
    const Bytes reply = registers.answer(request, DataFate::kept);
    EXPECT_EQ(reply.size(), tapsim::reply_length(request)) << frame;
    EXPECT_TRUE(tapsim::crc_ok(reply)) << frame;
  }
}

TEST(Answer, AnExceptionRepliesWithTheCodeDecided) {
  Registers registers(4096, true);
  registers.feed(0, abcde);
  const tapsim::Request request = tapsim::decode_request(hex("01 03 03 07 00 41 34 7F"));
  // 0x83 is function 3 with the high bit set, followed by code 3. An exception carries no data, so
  // even the faulted fate leaves all five bytes waiting.
  EXPECT_EQ(tapsim::hex_bytes(registers.answer(request, DataFate::faulted)), "01 83 03 01 31");
  EXPECT_EQ(registers.account(0).waiting, 5U);
  EXPECT_EQ(registers.account(0).faulted_bytes, 0U);
}

// ---- the count register and the buffer ----

TEST(Count, SaturatesAt65535) {
  // The capacity has to exceed 65535, or the buffer would overflow before the 16-bit register
  // reached its limit. Plain truncation of 70000 would show 4464.
  Registers registers(70000, true);
  registers.feed(0, Bytes(70000, 'x'));
  EXPECT_EQ(tapsim::hex_bytes(registers.answer(count_read(0), DataFate::delivered)),
            "01 03 02 FF FF B9 F4");
}

TEST(Count, OverrideUntilReset) {
  Registers registers(4096, true);
  registers.feed(1, abcde);
  // The override changes only what the register reports: it says 1 while five bytes wait, and
  // clearing it brings back the true 5.
  registers.set_count_override(1, 1);
  EXPECT_EQ(tapsim::hex_bytes(registers.answer(count_read(1), DataFate::delivered)),
            "01 03 02 00 01 79 84");
  registers.set_count_override(1, std::nullopt);
  EXPECT_EQ(tapsim::hex_bytes(registers.answer(count_read(1), DataFate::delivered)),
            "01 03 02 00 05 78 47");
  registers.count_request(count_read(1));
  EXPECT_EQ(registers.account(1).count_requests, 1U);
  EXPECT_EQ(registers.account(1).waiting, 5U) << "a count read takes nothing";
}

TEST(Buffer, OverflowIsDroppedAndCountedPerPort) {
  Registers registers(10, true);
  registers.feed(1, testsupport::pattern(7));
  // Seven bytes are already in a buffer of ten, so three of these eight fit and five overflow. The
  // other start value makes the two runs distinguishable in the reply.
  registers.feed(1, testsupport::pattern(8, 100));
  registers.feed(0, testsupport::pattern(3));
  const tapsim::PortAccount account = registers.account(1);
  EXPECT_EQ(account.waiting, 10U);
  EXPECT_EQ(account.overflow_bytes, 5U);
  EXPECT_EQ(account.arrived_bytes, 15U);
  EXPECT_EQ(registers.account(0).overflow_bytes, 0U);
  // The first bytes stay; the ones that did not fit are the ones dropped.
  const Bytes reply = registers.answer(data_read(1, 5), DataFate::delivered);
  Bytes expected = testsupport::pattern(7);
  const Bytes second = testsupport::pattern(3, 100);
  expected.insert(expected.end(), second.begin(), second.end());
  // Strips the three header bytes and the two CRC bytes to leave the data alone.
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.end() - 2), expected);
}

// A port number outside the pair throws, on reads of the account as well as on changes.
TEST(Ports, OnlyZeroAndOne) {
  Registers registers(10, true);
  EXPECT_THROW(registers.feed(2, abcde), std::invalid_argument);
  EXPECT_THROW(registers.account(-1), std::invalid_argument);
  EXPECT_THROW(registers.set_count_override(2, 1), std::invalid_argument);
}

}  // namespace
