// The trace's line format, written and read back: the one reader that the tests use.
#include <gtest/gtest.h>

#include <string>

#include "sim_fixtures.hpp"
#include "trace.hpp"

namespace {

using testsupport::hex;

TEST(TraceLine, Format) {
  EXPECT_EQ(tapsim::format_trace_line({12.5, tapsim::Direction::request, hex("01 03 0A"), ""}),
            "12.500000 req 01 03 0A");
  EXPECT_EQ(tapsim::format_trace_line({1.0, tapsim::Direction::reply, hex("01"), "bad-crc"}),
            "1.000000 rep 01 bad-crc");
  EXPECT_EQ(tapsim::format_trace_line({2.0, tapsim::Direction::event, {}, "hangup"}),
            "2.000000 evt hangup");
}

struct ReadCase {
  const char* line;
  tapsim::Direction direction;
  const char* bytes;
  const char* note;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.line;
}

class TraceLineRead : public testing::TestWithParam<ReadCase> {};

TEST_P(TraceLineRead, GivesTheEntryThatFormatsToTheSameLine) {
  const ReadCase& c = GetParam();
  const auto entry = tapsim::parse_trace_line(c.line);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->direction, c.direction);
  EXPECT_EQ(tapsim::hex_bytes(entry->bytes), c.bytes);
  EXPECT_EQ(entry->note, c.note);
  EXPECT_EQ(tapsim::format_trace_line(*entry), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TraceLineRead,
    testing::Values(
        ReadCase{"12.500000 req 01 03 0A", tapsim::Direction::request, "01 03 0A", ""},
        ReadCase{"1.000000 rep 01 03 04 41 42 43 44 7F E7 bad-crc", tapsim::Direction::reply,
                 "01 03 04 41 42 43 44 7F E7", "bad-crc"},
        ReadCase{"3.250000 rep no-reply", tapsim::Direction::reply, "", "no-reply"},
        ReadCase{"4.000001 rep", tapsim::Direction::reply, "", ""},  // a reply cut to nothing
        // An event is all text, even where a word looks like a byte.
        ReadCase{"2.000000 evt device /dev/pts/12", tapsim::Direction::event, "",
                 "device /dev/pts/12"},
        ReadCase{"2.000000 evt ignored: unit 2", tapsim::Direction::event, "",
                 "ignored: unit 2"},
        ReadCase{"5.123456 evt AB CD", tapsim::Direction::event, "", "AB CD"}));

TEST(TraceLineRead, KeepsTheTime) {
  const auto entry = tapsim::parse_trace_line("71234.567891 req 01");
  ASSERT_TRUE(entry.has_value());
  EXPECT_DOUBLE_EQ(entry->seconds, 71234.567891);
}

TEST(TraceLineRead, RefusesWhatIsNotATraceLine) {
  for (const char* line : {"", "12.5 req 01", "12.500000", "12.500000 xyz 01", "x.500000 req 01",
                           ".500000 req 01", "12.500000 req 01 bad-crc 02",
                           "12.5000000 rep 01"}) {
    EXPECT_FALSE(tapsim::parse_trace_line(line).has_value()) << '"' << line << '"';
  }
}

}  // namespace
