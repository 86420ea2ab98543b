// The trace's line format, written and read back: the one reader that the tests use, and the
// benchmark's reader checked against it.
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "sim_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using testsupport::hex;

// Checks the trace's text format in both directions and then holds a second reader, written in
// Python, to the same results. Entries are formatted to exact lines, and accepted lines are parsed
// and formatted back to themselves. The accepted and refused lines live in two shared tables,
// which the last test joins and writes to a file for the Python reader. Its expected output is
// built from the C++ parser, so a line added to either table is checked in both readers.
TEST(TraceLine, Format) {
  EXPECT_EQ(tapsim::format_trace_line({12.5, tapsim::Direction::request, hex("01 03 0A"), ""}),
            "12.500000 req 01 03 0A");
  EXPECT_EQ(tapsim::format_trace_line({1.0, tapsim::Direction::reply, hex("01"), "bad-crc"}),
            "1.000000 rep 01 bad-crc");
  // Empty bytes or an empty note leave no gap: the note follows the direction with a single space.
  EXPECT_EQ(tapsim::format_trace_line({2.0, tapsim::Direction::event, {}, "hangup"}),
            "2.000000 evt hangup");
}

struct ReadCase {
  const char* line;
  tapsim::Direction direction;
  // Spelled as hex_bytes() prints it, upper case with single spaces; empty when the line carries
  // no bytes.
  const char* bytes;
  const char* note;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.line;
}

class TraceLineRead : public testing::TestWithParam<ReadCase> {};

// Formatting back to the same text shows that parsing lost nothing, so only lines in the
// formatter's own spelling belong in the table.
TEST_P(TraceLineRead, GivesTheEntryThatFormatsToTheSameLine) {
  const ReadCase& c = GetParam();
  const auto entry = tapsim::parse_trace_line(c.line);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->direction, c.direction);
  EXPECT_EQ(tapsim::hex_bytes(entry->bytes), c.bytes);
  EXPECT_EQ(entry->note, c.note);
  EXPECT_EQ(tapsim::format_trace_line(*entry), c.line);
}

// In a request or reply the leading hex pairs are bytes and the word after them is the note, so
// "7F E7 bad-crc" ends in two bytes and a note.
const std::vector<ReadCase> read_cases{
    ReadCase{"12.500000 req 01 03 0A", tapsim::Direction::request, "01 03 0A", ""},
    ReadCase{"1.000000 rep 01 03 04 41 42 43 44 7F E7 bad-crc", tapsim::Direction::reply,
             "01 03 04 41 42 43 44 7F E7", "bad-crc"},
    ReadCase{"3.250000 rep no-reply", tapsim::Direction::reply, "", "no-reply"},
    ReadCase{"4.000001 rep", tapsim::Direction::reply, "", ""},  // a reply cut to nothing
    // An event is all text, even where a word looks like a byte.
    ReadCase{"2.000000 evt device /dev/pts/12", tapsim::Direction::event, "", "device /dev/pts/12"},
    ReadCase{"2.000000 evt ignored: unit 2", tapsim::Direction::event, "", "ignored: unit 2"},
    ReadCase{"5.123456 evt AB CD", tapsim::Direction::event, "", "AB CD"}};

// Named by the line itself, its spaces and punctuation as underscores.
INSTANTIATE_TEST_SUITE_P(Lines, TraceLineRead, testing::ValuesIn(read_cases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           std::string name = info.param.line;
                           for (char& c : name) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names. The cast matters because isalnum is undefined for negative
                             // char values.
                             if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
                           }
                           return name;
                         });

TEST(TraceLineRead, KeepsTheTime) {
  const auto entry = tapsim::parse_trace_line("71234.567891 req 01");
  ASSERT_TRUE(entry.has_value());
  EXPECT_DOUBLE_EQ(entry->seconds, 71234.567891);
}

// The time needs digits before the point and exactly six after it, a known direction must follow,
// and no byte may come after a note.
const std::vector<std::string> not_trace_lines{"",
                                               "12.5 req 01",
                                               "12.500000",
                                               "12.500000 xyz 01",
                                               "x.500000 req 01",
                                               ".500000 req 01",
                                               "12.500000 req 01 bad-crc 02",
                                               "12.5000000 rep 01"};

TEST(TraceLineRead, RefusesWhatIsNotATraceLine) {
  for (const std::string& line : not_trace_lines) {
    EXPECT_FALSE(tapsim::parse_trace_line(line).has_value()) << '"' << line << '"';
  }
}

#ifdef PYTHON3
// The benchmark reads the trace in Python: it must read every line as the simulator's own
// reader does, fields and refusals alike.
TEST(TraceLineRead, TheBenchmarksReaderAgrees) {
  const testsupport::TempDir dir;
  std::vector<std::string> lines = not_trace_lines;
  for (const ReadCase& c : read_cases) lines.emplace_back(c.line);
  // These lines are only compared between the two readers. They stay out of the table above
  // because nothing here claims that they are accepted or format back unchanged.
  for (const char* line : {"6.000000 rep 01 83 04 40 F3 exception  ", "7.000000 req 0A0B",
                           "8.000000 evt reply read; next request not yet sent"}) {
    lines.emplace_back(line);
  }
  std::ostringstream file;
  std::string expected;
  for (const std::string& line : lines) {
    file << line << '\n';
    const auto entry = tapsim::parse_trace_line(line);
    if (!entry) {
      // A refused line still yields one output line, a lone dash, so the output stays in step with
      // the input.
      expected += "-\n";
      continue;
    }
    const char* direction = entry->direction == tapsim::Direction::request ? "req"
                            : entry->direction == tapsim::Direction::reply ? "rep"
                                                                           : "evt";
    // The time is printed by the formatter itself and cut at the first space, "12.500000 req"
    // becoming "12.500000". The comparison is of text, so the digits have to match exactly.
    std::string seconds = tapsim::format_trace_line({entry->seconds, entry->direction, {}, ""});
    seconds.resize(seconds.find(' '));
    expected += seconds + '\t' + direction + '\t' + tapsim::hex_bytes(entry->bytes) + '\t' +
                entry->note + '\n';
  }
  const std::string path = dir.file("trace", file.str());
  const auto result = testsupport::run({PYTHON3, BENCH_TRACE_READER, path});
  // Checked before the output, so that a script that failed shows its error text and not just a
  // mismatch.
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out, expected);
}
#endif

}  // namespace
