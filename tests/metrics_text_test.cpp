// The metrics file's text and its replacement, as any program of the project uses them: label
// values that would break the format, numbers that must read back the same, and failures that
// leave the folder as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics.hpp"
#include "temp_dir.hpp"

namespace {

using testsupport::files_in;

// Checks the text the metrics functions build, the clock conversion behind its times, and the way
// a finished file is put in place. The text tests compare whole strings, so spacing, order and
// line ends count as much as the values. label_set makes the braced part of a sample, and
// add_family and add_sample append to a string the caller keeps. The file tests run replace_file
// in a temporary folder and compare the folder before and after. Two parameterised suites hold the
// label values and the failing paths.
struct LabelCase {
  const char* name;
  std::string value;
  std::string written;
};

// GoogleTest finds this by argument type and uses it to describe the parameter. Without it, a
// failure would show the struct as raw bytes.
void PrintTo(const LabelCase& c, std::ostream* os) {
  *os << c.name << ": written as \"" << c.written << "\"";
}

class LabelValue : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelValue, IsEscapedAsTheFormatRequires) {
  EXPECT_EQ(metrics::label_set({{"device", GetParam().value}}),
            "{device=\"" + GetParam().written + "\"}");
}

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// Replacement goes byte by byte, not once per broken sequence: the two bytes of the cut sequence
// give two U+FFFD and the three of the surrogate give three. The overlong slash must not come out
// as "/". The case names become part of the test names, so they have to be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, LabelValue,
    testing::Values(
        LabelCase{"plain", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        LabelCase{"backslash_and_quote", R"(C:\a "b")", R"(C:\\a \"b\")"},
        LabelCase{"newline", "a\nb", R"(a\nb)"},
        LabelCase{"tab_as_it_is", "tab\there", "tab\there"},  // only \, " and newline are escaped
        LabelCase{"utf8_as_it_is", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C",
                  "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C"},
        // Not UTF-8: each byte that is not part of a well-formed sequence becomes U+FFFD.
        LabelCase{"lone_continuation_byte", "a\x80z", "a" + replacement + "z"},
        LabelCase{"latin1", "\xE9t\xE9", replacement + "t" + replacement},
        LabelCase{"cut_sequence", "\xE2\x82", replacement + replacement},
        LabelCase{"overlong_slash", "\xC0\xAF", replacement + replacement},
        LabelCase{"surrogate", "\xED\xA0\x80", replacement + replacement + replacement}),
    [](const testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

TEST(MetricsText, LabelsAreJoinedInOrder) {
  EXPECT_EQ(metrics::label_set({{"dir", "/var/log/a"}, {"port", "1"}}),
            R"({dir="/var/log/a",port="1"})");
}

TEST(MetricsText, HelpIsEscapedAndTypeFollows) {
  std::string text;
  // Help text has its own rule: backslash and newline are escaped as in a label value, but quotes
  // stay as they are, since nothing encloses the text.
  metrics::add_family(text, "x_total", "counter", "one\\two\nthree \"quoted\"");
  EXPECT_EQ(text, "# HELP x_total one\\\\two\\nthree \"quoted\"\n# TYPE x_total counter\n");
}

TEST(MetricsText, NumbersReadBackTheSame) {
  std::string text;
  // This has to be written as an integer. Passed through a double it would round up to
  // 18446744073709551616. The fractions must come out in a short form that still reads back as the
  // same double, so 0.1 and not a long tail of digits.
  metrics::add_sample(text, "a", "{}", std::numeric_limits<std::uint64_t>::max());
  metrics::add_sample(text, "b", "{}", 1797337160.123);
  metrics::add_sample(text, "c", "{}", 0.1);
  metrics::add_sample(text, "d", "{}", std::numeric_limits<double>::quiet_NaN());
  metrics::add_sample(text, "e", "{}", std::numeric_limits<double>::infinity());
  metrics::add_sample(text, "f", "{}", -std::numeric_limits<double>::infinity());
  EXPECT_EQ(text,
            "a{} 18446744073709551615\nb{} 1797337160.123\nc{} 0.1\nd{} NaN\ne{} +Inf\nf{} -Inf\n");
}

// A last confirmation or acknowledgement is shown at every update: the same instant must read the
// same each time, though the two clocks are read anew, and be the wall clock's reading of it.
TEST(WallClock, AnInstantReadsTheSameEachTimeAndIsTheWallClocks) {
  // The two clocks are read one right after the other, so both values describe nearly the same
  // moment. The gap between the reads is part of the 10 ms tolerance below.
  timespec monotonic{};
  timespec wall{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  clock_gettime(CLOCK_REALTIME, &wall);
  const double instant = static_cast<double>(monotonic.tv_sec) + monotonic.tv_nsec / 1e9;
  const double unix_now = static_cast<double>(wall.tv_sec) + wall.tv_nsec / 1e9;
  metrics::WallClock clock;
  const double first = clock.unix_time(instant);
  EXPECT_NEAR(first, unix_now, 0.01);
  EXPECT_EQ(first, std::floor(first * 1000) / 1000) << "not to the millisecond";
  // Exact equality, not nearness: a value that flickered in its last digit would look like a new
  // event at each update. The fatal check ends the loop at the first difference instead of
  // reporting up to 2000.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(clock.unix_time(instant), first) << "at read " << i;
  // Both values are cut to a millisecond on their own, so their distance may be off from 60 s by a
  // little, and 2 ms leaves room for that.
  EXPECT_NEAR(clock.unix_time(instant - 60), first - 60, 0.002);
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throwing.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReplaceFile, ReplacesWholeAndReadableByAll) {
  const testsupport::TempDir dir;
  const std::string path = dir.file("x.prom", "old\n");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(metrics::replace_file(path, "new\n"), 0);
  EXPECT_EQ(contents(path), "new\n");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A rename brings in another file with its own inode, and a reader holding the old one open
  // keeps the old text whole. Writing in place would keep the inode and could show a reader half a
  // file.
  EXPECT_NE(after.st_ino, before.st_ino) << "written over rather than replaced";
  EXPECT_EQ(after.st_mode & 0777, 0644U);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"x.prom"});
}

// `error` is the errno value replace_file should return, where 0 stands for success.
struct FailureCase {
  const char* name;
  const char* path;  // within the test's folder
  int error;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name << ": " << c.path << " fails with " << std::strerror(c.error);
}

class ReplaceFileFails : public testing::TestWithParam<FailureCase> {};

TEST_P(ReplaceFileFails, WithTheReasonAndNothingLeftBehind) {
  const testsupport::TempDir dir;
  dir.file("plain", "");
  // With "plain" a file, "folder" a directory and "missing" never made, each path in the cases
  // fails for its own reason.
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  const auto before = files_in(dir.path());
  EXPECT_EQ(metrics::replace_file(dir / GetParam().path, "x\n"), GetParam().error);
  EXPECT_EQ(files_in(dir.path()), before);
  // The comparison above sees names in the outer folder, so a file left inside "folder" needs this
  // check of its own.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplaceFileFails,
                         testing::Values(FailureCase{"no_folder", "missing/x.prom", ENOENT},
                                         FailureCase{"folder_is_a_file", "plain/x.prom", ENOTDIR},
                                         // Fails only at the rename, once the file is written.
                                         FailureCase{"path_is_a_folder", "folder", EISDIR}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
