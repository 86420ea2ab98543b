// tapline-log on folders written file by file, where every case must be exact: parts plain,
// compressed and both at once, times behind, ahead and going backwards, damaged files, windows,
// stamps and the last lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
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

// Compressed times end with their span as the writer's compressor ends them, except an older
// writer's (`older`: compressed, no span: read through).
enum class Kept { plain, compressed, both, older };

// A times file compressed as the writer compresses it: ending with its span.
std::string compress_times(const std::string& stem, const std::string& times) {
  logfolder::SpanBuilder span(logfolder::stem_ms(stem).value_or(0));
  span.take(times);
  return compress(times) + logfolder::span_frame(span.span());
}

// Notes a part in the writer's record, as the writer does before it makes the part's files.
void record(const TempDir& dir, char change, const std::string& stem) {
  std::ofstream(dir / logfolder::record_name, std::ios::app) << change << stem << '\n';
}

// Writes a part as the writer leaves it: in its record, data and times, plain, compressed, or
// both.
void part(const TempDir& dir, const std::string& stem, const std::string& data,
          const std::string& times, Kept kept) {
  record(dir, '+', stem);
  if (kept == Kept::plain || kept == Kept::both) {
    dir.file(logfolder::plain_name(stem), data);
    if (!times.empty()) dir.file(logfolder::times_name(stem), times);
  }
  if (kept != Kept::plain) {
    dir.file(logfolder::compressed_name(stem), compress(data));
    if (!times.empty()) {
      dir.file(logfolder::compressed_times_name(stem),
               kept == Kept::older ? compress(times) : compress_times(stem, times));
    }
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
      // As many as a count can say: all, also where the selection ends with a newline.
      {"18446744073709551615",
       {"--since", at(three), "--until", at(three + 2000)},
       "a1\na2\nb1\nb2\n"},
      {"18446744073709551614",
       {"--since", at(three), "--until", at(three + 2000)},
       "a1\na2\nb1\nb2\n"},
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
  // A window that begins where only the times ahead reach: none of that part's bytes are in it.
  const Finished past = log(dir, {"--since", at(three + 1300)});
  EXPECT_EQ(past.out, "none\n");
  EXPECT_EQ(past.err, "");
  EXPECT_EQ(past.exit_code(), 0);
}

// A time no clock gives (past the year 9999: its microseconds overflow) is damage, said, and its
// bytes take the time before it: in or out of a window as those are.
TEST(Times, OutOfRangeIsDamage) {
  TempDir dir;
  part(dir, "20261215T030000Z", "early\nlate\n", times_text({{three, 6}}) + "9999999999999999 5\n",
       Kept::plain);
  // Out of the last hour: the part is not read (its damage is told when it is).
  EXPECT_EQ(log(dir, {"--since", "-1h"}).out, "");
  const Finished since = log(dir, {"--since", "2026-12-15 02:59:59 UTC"});
  EXPECT_EQ(since.out, "early\nlate\n");
  EXPECT_NE(since.err.find("20261215T030000Z.times: damaged: line 2"), std::string::npos)
      << since.err;
  EXPECT_EQ(since.exit_code(), 1);
  const Finished until = log(dir, {"--until", "now"});
  EXPECT_EQ(until.out, "early\nlate\n");
  EXPECT_EQ(until.exit_code(), 1);
}

// The clock stepped back between parts (a writer restarted with its clock 4 s behind, its next
// part's first time inside the first part's span) and within one: a window takes the bytes whose
// times fall in it, wherever they are.
TEST(Times, AWindowFindsItsBytesAfterTheClockWentBack) {
  // As the writer leaves them, and with an older writer's times, without their spans.
  for (const Kept compressed : {Kept::compressed, Kept::older}) {
    TempDir dir;
    part(dir, "20261215T030000Z", "a0\na1\na2\na3\na4\na5\n",
         times_text({{three, 3},
                     {three + 1000, 3},
                     {three + 2000, 3},
                     {three + 3000, 3},
                     {three + 4000, 3},
                     {three + 5000, 3}}),
         compressed);
    part(dir, "20261215T030002Z", "b0\nb1\nb2\n",
         times_text({{three + 2000, 3}, {three + 2500, 3}, {three + 3000, 3}}), compressed);
    part(
        dir, "20261215T030010Z", "c0\nc1\nc2\nc3\n",
        times_text({{three + 10000, 3}, {three + 11000, 3}, {three + 7000, 3}, {three + 10000, 3}}),
        compressed);
    part(dir, "20261215T030012Z", "d0\n", times_text({{three + 12000, 3}}), Kept::plain);
    struct Case {
      Millis since;
      Millis until;
      std::string expected;
    };
    const std::vector<Case> cases{
        {three + 4000, three + 60000, "a4\na5\nc0\nc1\nc2\nc3\nd0\n"},
        {three + 2500, three + 4500, "a3\na4\nb1\nb2\n"},
        {three + 2000, three + 3000, "a2\nb0\nb1\n"},
        // Back within the part, after a later first time; and past its last time.
        {three + 6500, three + 8000, "c2\n"},
        {three + 10500, three + 11500, "c1\n"},
        {three - 1000, three + 1000, "a0\n"},
    };
    for (const Case& c : cases) {
      const Finished done = log(dir, {"--since", at(c.since), "--until", at(c.until)});
      EXPECT_EQ(done.out, c.expected) << at(c.since) << " to " << at(c.until);
      EXPECT_EQ(done.exit_code(), 0) << done.err;
    }
  }
}

// The last lines count every byte as the stream's, a NUL as any other: the selection's last line
// is the one after its last newline, whatever it holds.
TEST(LastLines, ANulByteIsNoEnd) {
  struct Case {
    std::string second_part;
    std::string lines;
    std::string expected;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases{
      {"x\0"s, "1", "x\0"s},   {"x\0"s, "2", "3\nx\0"s}, {"\0"s, "1", "\0"s},
      {"\0\n"s, "1", "\0\n"s}, {"x\n\0"s, "1", "\0"s},   {"x\n\0"s, "2", "x\n\0"s},
  };
  for (const Case& c : cases) {
    TempDir dir;
    part(dir, "20261215T030000Z", "1\n2\n3\n", times_text({{three, 6}}), Kept::compressed);
    part(dir, "20261215T030001Z", c.second_part, times_text({{three + 1000, c.second_part.size()}}),
         Kept::plain);
    const Finished done = log(dir, {"-n", c.lines});
    EXPECT_EQ(done.out, c.expected) << "-n " << c.lines << " of " << c.second_part.size();
    EXPECT_EQ(done.exit_code(), 0) << done.err;
  }
}

// Only the writer's parts are its stream: other files with its names (an archive copied back
// in, one named in the future) are skipped and said to be, unless asked for.
TEST(Foreign, SkippedAndSaidUnlessAskedFor) {
  TempDir dir;
  part(dir, "20261215T030000Z", "own1\n", times_text({{three, 5}}), Kept::compressed);
  dir.file("20261215T030001Z.log.zst", compress("copied back\n"));
  part(dir, "20261215T030002Z", "own2\n", times_text({{three + 2000, 5}}), Kept::plain);
  dir.file("29991231T235959Z.log", "from the future\n");
  const Finished plain = log(dir, {});
  EXPECT_EQ(plain.out, "own1\nown2\n");
  for (const char* name : {"/20261215T030001Z.log", "/29991231T235959Z.log"}) {
    EXPECT_NE(plain.err.find(dir.path() + name + ": not the writer's"), std::string::npos)
        << plain.err;
  }
  EXPECT_EQ(plain.exit_code(), 0);
  const Finished asked = log(dir, {"--foreign"});
  EXPECT_EQ(asked.out, "own1\ncopied back\nown2\nfrom the future\n");
  EXPECT_EQ(asked.err, "");
  EXPECT_EQ(asked.exit_code(), 0);
}

// A record missing or damaged is said, and what can be proven is read: the parts a damaged
// record names; with no record, every part when `current` shows an earlier writer's folder.
TEST(Record, MissingOrDamagedIsSaid) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected_out;
    std::string expected_err;  // a piece of it
    int status;
  };
  const std::vector<Case> cases{
      {"whole", {}, "one\ntwo\n", "", 0},
      {"missing", {}, "", ".tapline-writer.parts: missing", 1},
      {"missing", {"--foreign"}, "one\nthree\ntwo\n", ".tapline-writer.parts: missing", 1},
      {"missing, current", {}, "one\nthree\ntwo\n", "earlier tapline-writer", 0},
      {"damaged line", {}, "one\ntwo\n", ".tapline-writer.parts: damaged: line 2", 1},
      {"torn last line", {}, "one\ntwo\n", "", 0},
      {"a folder", {}, "", ".tapline-writer.parts: a folder", 1},
      {"a FIFO", {}, "", ".tapline-writer.parts: not a regular file", 1},
      // A power cut left the record short of the part `current` leads to: read, as the writer
      // takes it.
      {"empty, current", {}, "two\n", "it lacks 20261215T030002Z.log, which current leads to", 1},
      {"zeroed, current", {}, "two\n", "it lacks 20261215T030002Z.log", 1},
      {"torn, current", {}, "one\ntwo\n", "it lacks 20261215T030002Z.log", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string one = "20261215T030000Z";
    const std::string other = "20261215T030001Z";  // between, in no record
    const std::string two = "20261215T030002Z";
    dir.file(logfolder::compressed_name(one), compress("one\n"));
    dir.file(logfolder::plain_name(other), "three\n");
    dir.file(logfolder::plain_name(two), "two\n");
    const std::string what = c.what;
    const std::string record_path = dir / logfolder::record_name;
    const std::string whole = "+" + one + "\n+" + two + "\n";
    if (what == "whole") dir.file(logfolder::record_name, whole);
    if (what == "torn last line") dir.file(logfolder::record_name, whole + "+20261215T030003");
    if (what == "damaged line") {
      dir.file(logfolder::record_name, "+" + one + "\n+2026121\x01T03000\n" + whole.substr(18));
    }
    if (what == "empty, current") dir.file(logfolder::record_name, "");
    if (what == "zeroed, current") dir.file(logfolder::record_name, std::string(4096, '\0'));
    if (what == "torn, current") dir.file(logfolder::record_name, whole.substr(0, 27));
    if (what.ends_with("current")) {
      ASSERT_EQ(symlink(logfolder::plain_name(two).c_str(), (dir / "current").c_str()), 0);
    }
    if (what == "a folder") {
      ASSERT_EQ(mkdir(record_path.c_str(), 0750), 0);
    }
    if (what == "a FIFO") {
      ASSERT_EQ(mkfifo(record_path.c_str(), 0640), 0);
    }
    const Finished done = log(dir, c.args);
    EXPECT_EQ(done.out, c.expected_out) << c.what;
    if (c.expected_err.empty()) {
      EXPECT_NE(done.err.find(other + ".log: not the writer's"), std::string::npos)
          << c.what << ": " << done.err;
    } else {
      EXPECT_NE(done.err.find(c.expected_err), std::string::npos) << c.what << ": " << done.err;
    }
    EXPECT_EQ(done.exit_code(), c.status) << c.what << ": " << done.err;
  }
}

// What is said of the folder itself reads "FOLDER: ...", never as if it were a file in it.
TEST(Record, WhatIsSaidOfTheFolderIsNoFileName) {
  TempDir dir;
  dir.file(logfolder::record_name, "+20261215T030000Z\nX\n");
  dir.file(logfolder::plain_name("20261215T030000Z"), "own\n");
  dir.file(logfolder::plain_name("20261215T030001Z"), "one\n");
  dir.file(logfolder::plain_name("20261215T030002Z"), "two\n");
  const Finished done = log(dir, {});
  EXPECT_EQ(done.out, "own\n");
  EXPECT_NE(done.err.find(dir.path() + ": 2 files with the writer's names"), std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find(dir.path() + "/2 files"), std::string::npos) << done.err;
}

// A part named in the record with no files: before the first part read, the writer's limits
// removed it meanwhile; after the last, it is named and not made yet; between two parts read,
// the stream has a gap, which is said.
TEST(Record, APartGoneIsAGapOnlyBetweenPartsRead) {
  const std::vector<std::string> stems{"20261215T030000Z", "20261215T030001Z", "20261215T030002Z"};
  struct Case {
    std::size_t gone;
    std::string expected_out;
    bool said;
  };
  for (const Case& c :
       std::vector<Case>{{0, "1\n2\n", false}, {1, "0\n2\n", true}, {2, "0\n1\n", false}}) {
    TempDir dir;
    for (std::size_t i = 0; i < stems.size(); ++i) {
      record(dir, '+', stems[i]);
      if (i != c.gone) dir.file(logfolder::plain_name(stems[i]), std::to_string(i) + "\n");
    }
    const Finished done = log(dir, {});
    EXPECT_EQ(done.out, c.expected_out) << c.gone;
    EXPECT_EQ(
        done.err.find(stems[c.gone] + ".log: removed before it could be read") != std::string::npos,
        c.said)
        << c.gone << ": " << done.err;
    EXPECT_EQ(done.exit_code(), c.said ? 1 : 0) << c.gone;
  }
}

// Nothing but a regular file is opened: a FIFO by a part's name (beside its compressed file) or
// by its times' name is passed over and said, and the read ends.
TEST(NotAFile, PassedOverAndSaid) {
  TempDir dir;
  part(dir, "20261215T030000Z", "zst\n", times_text({{three, 4}}), Kept::compressed);
  ASSERT_EQ(mkfifo((dir / "20261215T030000Z.log").c_str(), 0640), 0);
  part(dir, "20261215T030001Z", "plain\n", "", Kept::plain);
  ASSERT_EQ(mkfifo((dir / "20261215T030001Z.times").c_str(), 0640), 0);
  const Finished done = log(dir, {});
  EXPECT_EQ(done.out, "zst\nplain\n");
  EXPECT_NE(done.err.find("/20261215T030000Z.log: not a regular file"), std::string::npos)
      << done.err;
  EXPECT_NE(done.err.find("/20261215T030001Z.times: not a regular file"), std::string::npos)
      << done.err;
  EXPECT_EQ(done.exit_code(), 1);  // the second part's bytes have no times
}

// Beside a compressed file, a plain one is only a copy or a power cut's leftover unless it holds
// as much: a short or empty plain file (data or times) is passed over for the whole compressed
// one, whose frame says how much it holds.
TEST(Both, TheWholeOneIsRead) {
  const std::string data(2000, 'x');
  struct Case {
    const char* what;
    std::size_t plain_data;  // bytes of the plain data file left
    bool short_times;
  };
  for (const Case& c : std::vector<Case>{{"whole", 2000, false},
                                         {"empty", 0, false},
                                         {"short", 1024, false},
                                         {"times", 2000, true}}) {
    TempDir dir;
    const std::string stem = "20261215T030000Z";
    const std::string times = times_text({{three, 1000}, {three + 700, 1000}});
    part(dir, stem, data + "\n", times, Kept::both);
    dir.file(logfolder::plain_name(stem),
             (data + "\n").substr(0, c.plain_data + (c.plain_data == 2000)));
    if (c.short_times) dir.file(logfolder::times_name(stem), times.substr(0, 18));
    const Finished done = log(dir, {"--since", at(three + 700)});
    EXPECT_EQ(done.out.size(), 1001U) << c.what;
    EXPECT_EQ(done.err, "") << c.what;
    EXPECT_EQ(done.exit_code(), 0) << c.what;
  }
}

// A times name on something else beside compressed times: skipped, said, and the compressed times
// read; nothing lost, so the status stays 0.
TEST(NotAFile, TimesBesideCompressedTimesAreNoProblem) {
  TempDir dir;
  part(dir, "20261215T030000Z", "a\nb\n", times_text({{three, 2}, {three + 500, 2}}),
       Kept::compressed);
  ASSERT_EQ(mkfifo((dir / "20261215T030000Z.times").c_str(), 0640), 0);
  const Finished done = log(dir, {"-t", "--utc"});
  EXPECT_EQ(done.out, "2026-12-15T03:00:00.000+00:00 a\n2026-12-15T03:00:00.500+00:00 b\n");
  EXPECT_NE(done.err.find("/20261215T030000Z.times: not a regular file: skipped"),
            std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find("start time"), std::string::npos) << done.err;
  EXPECT_EQ(done.exit_code(), 0);
}

// A part the reader may not read is reported as such, with the folder readable: not as gone.
TEST(Unreadable, ThePermissionErrorIsSaid) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  part(dir, "20261215T030000Z", "open\n", times_text({{three, 5}}), Kept::plain);
  part(dir, "20261215T030001Z", "closed\n", times_text({{three + 1000, 7}}), Kept::compressed);
  part(dir, "20261215T030002Z", "open too\n", "", Kept::plain);
  for (const char* name : {"20261215T030001Z.log.zst", "20261215T030001Z.times.zst"}) {
    ASSERT_EQ(chmod((dir / name).c_str(), 0640), 0);
  }
  const Finished done = testsupport::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "--", TAPLINE_LOG_BIN, dir.path()});
  EXPECT_EQ(done.out, "open\nopen too\n");
  EXPECT_NE(done.err.find("/20261215T030001Z.log.zst: Permission denied"), std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find("removed"), std::string::npos) << done.err;
  EXPECT_EQ(done.exit_code(), 1);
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
    record(dir, '+', "20261215T030001Z");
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
