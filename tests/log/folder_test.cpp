// tapline-log on folders written file by file, where every case must be exact: parts plain,
// compressed and both at once, times behind, ahead and going backwards, damaged files, windows,
// stamps and the last lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "names.hpp"
#include "process.hpp"
#include "stream.hpp"
#include "temp_dir.hpp"

namespace {

using logfolder::Millis;
using testsupport::Finished;
using testsupport::TempDir;

constexpr Millis three = 1797303600000;  // 2026-12-15T03:00:00Z

std::string compress(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

struct Stamp {
  Millis ms;
  std::size_t count;
};

std::string times_text(const std::vector<Stamp>& stamps) {
  std::string text;
  for (const Stamp& s : stamps) text += std::to_string(s.ms) + " " + std::to_string(s.count) + "\n";
  return text;
}

enum class Kept { plain, compressed, both };

// Writes a part as the writer leaves it: data and times, plain, compressed, or both.
void part(const TempDir& dir, const std::string& stem, const std::string& data,
          const std::string& times, Kept kept) {
  if (kept != Kept::compressed) {
    dir.file(logfolder::plain_name(stem), data);
    if (!times.empty()) dir.file(logfolder::times_name(stem), times);
  }
  if (kept != Kept::plain) {
    dir.file(logfolder::compressed_name(stem), compress(data));
    if (!times.empty()) dir.file(logfolder::compressed_times_name(stem), compress(times));
  }
}

Finished log(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {TAPLINE_LOG_BIN, dir.path()});
  return testsupport::run(args);
}

std::string at(Millis ms) {
  return "@" + std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
}

// Parts a second apart from 03:00:00 UTC, until the clock stepped back an hour in the middle of
// the third (an NTP step); the fourth, opened after it, has the third's name and a serial.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Kolkata", 1);
    part(dir, "20261215T030000Z", "a1\na2\n", times_text({{three, 3}, {three + 500, 3}}),
         Kept::compressed);
    part(dir, "20261215T030001Z", "b1\nb2\n", times_text({{three + 1000, 6}}), Kept::both);
    part(dir, "20261215T030002Z", "c1\nc2\n", times_text({{three + 2000, 3}, {three - 3600000, 3}}),
         Kept::compressed);
    part(dir, "20261215T030002Z_000001", "d1\nd2",
         times_text({{three - 3599000, 3}, {three - 3598900, 2}}), Kept::plain);
    // What a reader must pass over: a compression under way, a link, other files.
    dir.file(".20261215T030002Z_000001.log.zst", "half a compression");
    dir.file("notes.txt", "not the stream\n");
    ASSERT_EQ(symlink("20261215T030002Z_000001.log", (dir / "current").c_str()), 0);
  }
  void TearDown() override { unsetenv("TZ"); }
  TempDir dir;
};

TEST_F(Folder, WholeStreamEveryPartOnceInOrder) {
  const Finished done = log(dir, {});
  EXPECT_EQ(done.out, "a1\na2\nb1\nb2\nc1\nc2\nd1\nd2");
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.exit_code(), 0);
}

TEST_F(Folder, WindowsTakeTheBytesThatArrivedInThem) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"--since", at(three + 500)}, "a2\nb1\nb2\nc1\n"},  // not c2 on: the clock said 02:00
      {{"--until", at(three + 500)}, "a1\nc2\nd1\nd2"},
      {{"--since", at(three + 1000), "--until", at(three + 2000)}, "b1\nb2\n"},
      {{"--since", at(three - 3598950), "--until", at(three - 3598000)}, "d2"},
      {{"--since", at(three - 3600000), "--until", at(three - 3599999)}, "c2\n"},
      {{"--since", at(three + 2001)}, ""},
      {{"--since", "2026-12-15 08:30:01"}, "b1\nb2\nc1\n"},  // local time in Kolkata
      {{"--since", "2026-12-15 03:00:01 UTC", "--until", "2026-12-15T03:00:02Z"}, "b1\nb2\n"},
  };
  for (const Case& c : cases) {
    const Finished done = log(dir, c.args);
    EXPECT_EQ(done.out, c.expected) << c.args[1];
    EXPECT_EQ(done.exit_code(), 0) << done.err;
  }
}

TEST_F(Folder, StampsGiveEachLinesFirstByteItsTime) {
  EXPECT_EQ(log(dir, {"-t", "--utc"}).out,
            "2026-12-15T03:00:00.000+00:00 a1\n"
            "2026-12-15T03:00:00.500+00:00 a2\n"
            "2026-12-15T03:00:01.000+00:00 b1\n"
            "2026-12-15T03:00:01.000+00:00 b2\n"
            "2026-12-15T03:00:02.000+00:00 c1\n"
            "2026-12-15T02:00:00.000+00:00 c2\n"
            "2026-12-15T02:00:01.000+00:00 d1\n"
            "2026-12-15T02:00:01.100+00:00 d2");
  EXPECT_EQ(log(dir, {"--timestamps", "--since", at(three - 3599000), "--until", at(three)}).out,
            "2026-12-15T07:30:01.000+05:30 d1\n2026-12-15T07:30:01.100+05:30 d2");
}

TEST_F(Folder, LastLinesAsTailCountsThem) {
  struct Case {
    std::string lines;
    std::vector<std::string> more;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"0", {}, ""},
      {"1", {}, "d2"},  // a last line without its newline is a line
      {"3", {}, "c2\nd1\nd2"},
      {"5", {}, "b2\nc1\nc2\nd1\nd2"},  // across parts
      {"100", {}, "a1\na2\nb1\nb2\nc1\nc2\nd1\nd2"},
      {"3", {"--until", at(three + 2000)}, "c2\nd1\nd2"},  // of the window
      {"2", {"--since", at(three), "--until", at(three + 2000)}, "b1\nb2\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-n", c.lines};
    args.insert(args.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(log(dir, args).out, c.expected) << "-n " << c.lines;
  }
}

// Times a crash left behind or ahead of the data: the bytes beyond take the last time, lines
// beyond the data are ignored, and neither is a problem. A part without times has its name's.
TEST(Times, BehindAheadOrMissing) {
  TempDir dir;
  part(dir, "20261215T030000Z", "behind\nmore\n", times_text({{three, 7}}), Kept::compressed);
  part(dir, "20261215T030001Z", "ahead\n", times_text({{three + 1000, 3}, {three + 1200, 90}}),
       Kept::plain);
  dir.file("20261215T030001Z.times", times_text({{three + 1000, 3}, {three + 1200, 90}}) + "99");
  part(dir, "20261215T030002Z", "none\n", "", Kept::plain);
  const Finished done = log(dir, {"-t", "--utc"});
  EXPECT_EQ(done.out,
            "2026-12-15T03:00:00.000+00:00 behind\n"
            "2026-12-15T03:00:00.000+00:00 more\n"
            "2026-12-15T03:00:01.000+00:00 ahead\n"
            "2026-12-15T03:00:02.000+00:00 none\n");
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.exit_code(), 0);
}

// Damage is named, everything else still comes out in order, and the status says so.
TEST(Damage, NamedAndTheRestWritten) {
  struct Case {
    const char* what;
    std::string damaged_name;
    std::string expected_out;
  };
  const std::vector<Case> cases{
      {"compressed data", "20261215T030001Z.log.zst", "one\nthree\n"},
      // What came before the cut is the stream's own: written, before the error.
      {"compressed data cut short", "20261215T030001Z.log.zst", "one\ntthree\n"},
      {"a times line", "20261215T030001Z.times.zst", "one\ntwo\nthree\n"},
      {"compressed times", "20261215T030001Z.times.zst", "one\ntwo\nthree\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    part(dir, "20261215T030000Z", "one\n", times_text({{three, 4}}), Kept::compressed);
    std::string data = compress("two\n");
    std::string times = compress(times_text({{three + 1000, 4}}));
    const std::string what = c.what;
    if (what == "compressed data") data[data.size() / 2] ^= 0x55;
    if (what == "compressed data cut short") data.resize(data.size() - 3);
    if (what == "a times line")
      times = compress("17973036x1000 2\n" + times_text({{three + 1500, 2}}));
    if (what == "compressed times") times = "not zstd at all";
    dir.file("20261215T030001Z.log.zst", data);
    dir.file("20261215T030001Z.times.zst", times);
    part(dir, "20261215T030002Z", "three\n", times_text({{three + 2000, 6}}), Kept::plain);
    const Finished done = log(dir, {});
    EXPECT_EQ(done.out, c.expected_out) << c.what;
    EXPECT_NE(done.err.find(dir / c.damaged_name), std::string::npos) << c.what << ": " << done.err;
    EXPECT_EQ(done.exit_code(), 1) << c.what;
  }
}

TEST(MissingFolder, IsAnError) {
  const Finished done = testsupport::run({TAPLINE_LOG_BIN, "/nonexistent/logs"});
  EXPECT_EQ(done.out, "");
  EXPECT_NE(done.err.find("/nonexistent/logs"), std::string::npos);
  EXPECT_NE(done.exit_code(), 0);
}

}  // namespace
