// The times files' format and the rules for reading them back, and the listing of a folder
// that holds them: what the writer writes and every reader relies on.
#include "times.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "folder.hpp"
#include "names.hpp"
#include "temp_dir.hpp"

namespace {

using logfolder::Arrival;
using logfolder::Stamp;

// Writes times files as text and a folder as real files, then checks what the logfolder functions
// make of them. A stamp line holds a time in ms and a byte count: parse_times turns lines into
// stamps, arrivals spreads stamps over the bytes of the data, and SpanBuilder reduces the same
// text to four bounds, which span_frame packs and span_from_frame unpacks. `start` is the fallback
// handed to the readers, so it turns up in a result wherever no usable time came before. The last
// test turns to list_folder and how it groups files by stem.
constexpr std::int64_t start = 1797076800000;  // 2026-12-12T12:00:00Z, in ms

TEST(Times, LinesReadBackAsWritten) {
  // The stamps sit at the edges of what a line must carry: a time before 1970, both limits of the
  // time range, the largest 64-bit count and a count of zero. They are not in time order, and
  // parsing has to keep them as they stand.
  const std::vector<Stamp> stamps{{start + 123, 850},
                                  {0, 1},
                                  {-86400000, 17},
                                  {logfolder::earliest_ms, UINT64_MAX},
                                  {logfolder::latest_ms, 0}};
  std::string text;
  for (const Stamp& stamp : stamps) text += logfolder::stamp_line(stamp);
  EXPECT_EQ(logfolder::stamp_line(stamps[0]), "1797076800123 850\n");
  EXPECT_EQ(logfolder::stamp_line(stamps[2]), "-86400000 17\n");
  const logfolder::Times times = logfolder::parse_times(text, start);
  EXPECT_EQ(times.stamps, stamps);
  EXPECT_TRUE(times.damaged_lines.empty());
  // The text ends in a newline, so no torn line is left over and the complete bytes are the whole
  // of it.
  EXPECT_EQ(times.complete_bytes, text.size());
}

TEST(Times, DamageTakesTheNearestEarlierTimeAndATornLastLineIsIgnored) {
  // `damaged` holds line numbers counted from 1. `complete` counts the bytes up to and including
  // the last newline, damaged lines among them.
  struct Case {
    const char* name;
    std::string text;
    std::vector<Stamp> stamps;
    std::vector<std::size_t> damaged;
    std::size_t complete;  // bytes
  };
  // Time and count are judged apart, but damage to either costs the line its time. "7x 4" after "5
  // 3" becomes {5, 4}: the time before, its own count. "5 -3" as a first line becomes {start, 0},
  // although its 5 could be read. A damaged line still yields a stamp, so later lines keep their
  // place. A last line without a newline yields neither stamp nor damage: "5 3\n7 4" has 4
  // complete bytes, those of "5 3\n". The case with a NUL passes its length of 9, since a plain C
  // string would end at the NUL.
  const std::vector<Case> cases{
      {"empty", "", {}, {}, 0},
      {"torn first line", "1797076800", {}, {}, 0},
      {"torn last line", "5 3\n7 4", {{5, 3}}, {}, 4},
      {"garbled time, count kept", "5 3\n7x 4\n9 1\n", {{5, 3}, {5, 4}, {9, 1}}, {2}, 13},
      {"first line garbled: the start", "?? 4\n9 1\n", {{start, 4}, {9, 1}}, {1}, 9},
      {"no count: covers nothing", "5 3\nrubbish\n9 1\n", {{5, 3}, {5, 0}, {9, 1}}, {2}, 16},
      {"empty line", "5 3\n\n", {{5, 3}, {5, 0}}, {2}, 5},
      {"two spaces", "5  3\n", {{start, 3}}, {1}, 5},
      {"a plus sign", "+5 3\n", {{start, 3}}, {1}, 5},
      {"negative count", "5 -3\n", {{start, 0}}, {1}, 5},
      {"carriage return", "5 3\r\n", {{start, 0}}, {1}, 5},
      {"time overflows", "99999999999999999999 3\n", {{start, 3}}, {1}, 23},
      // Past the year 9999 or before the year 1: no clock's, and no window could hold it.
      {"time out of range", "5 3\n9999999999999999 2000\n", {{5, 3}, {5, 2000}}, {2}, 26},
      {"time out of range, negative", "-9999999999999999 1\n", {{start, 1}}, {1}, 20},
      {"nul inside", std::string("5 3\n6\0 2\n", 9), {{5, 3}, {5, 2}}, {2}, 9},
  };
  for (const Case& c : cases) {
    const logfolder::Times times = logfolder::parse_times(c.text, start);
    EXPECT_EQ(times.stamps, c.stamps) << c.name;
    EXPECT_EQ(times.damaged_lines, c.damaged) << c.name;
    EXPECT_EQ(times.complete_bytes, c.complete) << c.name;
  }
}

TEST(Times, EveryByteOfTheDataGetsOneTime) {
  struct Case {
    const char* name;
    std::vector<Stamp> stamps;
    std::uint64_t size;
    std::vector<Arrival> arrivals;
  };
  // An arrival is a half-open byte range and its time, and together the ranges cover the data from
  // 0 to its size without gap or overlap. With stamps of 3 and 2 bytes, 9 bytes of data give 0 to
  // 3 and 3 to 9, the last time stretching over the 4 bytes not covered. That last stamp may
  // itself have a count of 0, as in the final case, where 30 takes the third byte.
  const std::vector<Case> cases{
      {"as covered", {{10, 3}, {20, 2}}, 5, {{0, 3, 10}, {3, 5, 20}}},
      {"empty data", {{10, 3}}, 0, {}},
      {"no times: the start", {}, 4, {{0, 4, start}}},
      {"times behind: the last time", {{10, 3}, {20, 2}}, 9, {{0, 3, 10}, {3, 9, 20}}},
      {"times ahead: cut at the end", {{10, 3}, {20, 2}, {30, 5}}, 4, {{0, 3, 10}, {3, 4, 20}}},
      {"clock went back, kept as read", {{50, 2}, {-5, 2}}, 4, {{0, 2, 50}, {2, 4, -5}}},
      {"empty stamps cover nothing", {{10, 0}, {20, 2}, {30, 0}}, 3, {{0, 2, 20}, {2, 3, 30}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logfolder::arrivals(c.stamps, c.size, start), c.arrivals) << c.name;
  }
}

TEST(Times, AReadOpensAStampAfter100MsOrWhenTheClockWentBack) {
  struct Case {
    std::int64_t stamp;
    std::int64_t now;
    bool opens;
  };
  // 99 ms stays within the stamp and 100 ms opens a new one, while a single millisecond backwards
  // is enough. The negative pairs show that the difference decides, not the sign: -1000 to -901 is
  // 99 ms, -1000 to -900 is 100 ms.
  for (const Case& c : std::vector<Case>{{start, start, false},
                                         {start, start + 99, false},
                                         {start, start + 100, true},
                                         {start, start - 1, true},
                                         {-1000, -901, false},
                                         {-1000, -900, true}}) {
    EXPECT_EQ(logfolder::opens_stamp(c.stamp, c.now), c.opens) << c.stamp << " then " << c.now;
  }
}

TEST(Times, TheStemGivesThePartsStart) {
  // A numbered suffix does not change the time. A stem that cannot be read gives no value rather
  // than 0, because 0 is a real start, that of 1970.
  EXPECT_EQ(logfolder::stem_ms("20261212T120000Z"), start);
  EXPECT_EQ(logfolder::stem_ms("20261212T120000Z_000004"), start);
  EXPECT_EQ(logfolder::stem_ms("19700101T000000Z"), 0);
  EXPECT_EQ(logfolder::stem_ms("20261212X120000Z"), std::nullopt);
  EXPECT_EQ(logfolder::stem_ms("2026121"), std::nullopt);
}

// A part's span, taken from its times fed in pieces of any size, is what its stamps as read back
// say: the first and last, and the earliest and latest wherever the clock went back.
TEST(Span, TheTimesOwnBoundsFedInAnyPieces) {
  struct Case {
    const char* name;
    std::string text;
    logfolder::Span span;  // first, last, earliest, latest
  };
  // The four bounds are separate facts once the clock goes back. In the second case the times are
  // 500, 900, -40 and 100, so the last is 100 while the earliest is -40 and the latest 900. A
  // damaged line counts with the time it inherits, and a torn last line does not count.
  const std::vector<Case> cases{
      {"ordered", "5 3\n7 4\n9 1\n", {5, 9, 5, 9}},
      {"back within the part", "500 3\n900 1\n-40 2\n100 2\n", {500, 100, -40, 900}},
      {"back then past the first", "500 3\n20 1\n7000 2\n6000 1\n", {500, 6000, 20, 7000}},
      {"no stamps: the start", "", {start, start, start, start}},
      {"only a torn line: the start", "1797076800", {start, start, start, start}},
      {"a torn last line is none", "5 3\n7 4\n1 2", {5, 7, 5, 7}},
      {"damage takes the time before", "5 3\nxx 4\n3 1\n", {5, 3, 3, 5}},
      {"a damaged first line takes the start", "?? 4\n9 1\n", {start, 9, 9, start}},
      {"extremes",
       "-62135596800000 1\n253402300799999 0\n",
       {logfolder::earliest_ms, logfolder::latest_ms, logfolder::earliest_ms,
        logfolder::latest_ms}},
      {"out of range: damage", "5 1\n9223372036854775807 0\n", {5, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    // Piece sizes run from one byte, which splits numbers and separators, up to the whole text at
    // once. The lower limit of 1 lets the empty text through the loop once, with nothing fed to
    // the builder.
    for (std::size_t piece = 1; piece <= std::max<std::size_t>(c.text.size(), 1); ++piece) {
      logfolder::SpanBuilder builder(start);
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        // substr stops at the end of the text, so the last piece may be shorter than the others.
        builder.take(std::string_view(c.text).substr(at, piece));
      }
      EXPECT_EQ(builder.span(), c.span) << c.name << " in pieces of " << piece;
    }
    // The same as the stamps parse_times reads back.
    const logfolder::Times times = logfolder::parse_times(c.text, start);
    // Without stamps there is no first or last element to read, and minmax_element would return
    // end iterators. The empty cases are covered by the builder check above.
    if (!times.stamps.empty()) {
      const auto [low, high] =
          std::minmax_element(times.stamps.begin(), times.stamps.end(),
                              [](const Stamp& a, const Stamp& b) { return a.ms < b.ms; });
      EXPECT_EQ(c.span, (logfolder::Span{times.stamps.front().ms, times.stamps.back().ms, low->ms,
                                         high->ms}))
          << c.name;
    }
  }
}

// The span frame: read back as written, found only at the very end of a file, and nothing else
// taken for one.
TEST(Span, FrameReadBackAndNothingElseTakenForOne) {
  // A valid span whose last time lies an hour before its first, so the frame cannot assume that
  // times rise. The latest lies past both, as after a clock that ran ahead and was set back.
  const logfolder::Span span{start, start - 3600000, start - 3600000, start + 5};
  const std::string frame = logfolder::span_frame(span);
  ASSERT_EQ(frame.size(), logfolder::span_frame_size);
  EXPECT_EQ(logfolder::span_from_frame(frame), span);
  const logfolder::Span extremes{logfolder::earliest_ms, logfolder::latest_ms,
                                 logfolder::earliest_ms, logfolder::latest_ms};
  EXPECT_EQ(logfolder::span_from_frame(logfolder::span_frame(extremes)), extremes);
  struct Case {
    const char* name;
    std::string tail;
  };
  // Each case starts from a sound frame or span and spoils it in one respect, and those changing a
  // byte or the tag keep the length, so the size check alone cannot reject them. span_frame packs
  // spans without judging them, which leaves the ordering and range rules to the reader. In "first
  // outside the bounds" the first is start + 10 and the latest start + 5. The last case is in
  // order within itself, so its range has to give it away.
  std::vector<Case> cases{
      {"short", frame.substr(1)},
      {"long", frame + "x"},
      {"another skippable frame", "\x50" + frame.substr(1)},
      {"another size", frame.substr(0, 4) + "\x29" + frame.substr(5)},
      {"another tag", frame.substr(0, 8) + "tapspan2" + frame.substr(16)},
      {"earliest after latest", logfolder::span_frame({start, start, start + 1, start})},
      {"first outside the bounds", logfolder::span_frame({start + 10, start, start, start + 5})},
      {"last outside the bounds", logfolder::span_frame({start, start - 1, start, start + 5})},
      {"times out of range", logfolder::span_frame({INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logfolder::span_from_frame(c.tail), std::nullopt) << c.name;
  }
}

// A folder in which a writer crashed during a compression and while removing a part.
TEST(Listing, TakesEachPartWithItsTimesAndCountsThemAll) {
  const testsupport::TempDir dir;
  const std::string a = "20261212T120000Z";
  const std::string b = "20261212T120000Z_000001";
  const std::string c = "20261212T120101Z";
  const std::string gone = "20261212T115900Z";
  // Four stems in four states: `a` compressed with compressed times, `b` plain with times and two
  // temporaries beside it, `c` plain, empty and without times, and `gone` with times but no log.
  dir.file(logfolder::compressed_name(a), std::string(10, 'z'));
  dir.file(logfolder::compressed_times_name(a), std::string(3, 't'));
  dir.file(logfolder::plain_name(b), std::string(100, 'p'));
  dir.file(logfolder::times_name(b), std::string(20, 't'));
  dir.file(logfolder::temporary_name(b), "x");
  dir.file(logfolder::temporary_times_name(b), "y");
  dir.file(logfolder::plain_name(c), "");
  dir.file(logfolder::times_name(gone), std::string(7, 't'));
  dir.file("notes.txt", "not ours");

  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(fd, -1);
  const logfolder::Listing listing = logfolder::list_folder(fd);
  // The listing is read after the descriptor is closed, so it must hold its results itself.
  close(fd);

  // A fatal check, because the lines below index the list. `c` counts as a part although its file
  // is empty. The parts come in stem order, whatever order the directory gives.
  ASSERT_EQ(listing.logs.size(), 3U);
  const logfolder::LogFile& first = listing.logs[0];
  EXPECT_EQ(first.stem, a);
  EXPECT_TRUE(first.compressed && first.compressed_times && !first.plain && !first.times);
  EXPECT_EQ(first.compressed_size, 10U);
  EXPECT_EQ(first.compressed_times_size, 3U);
  // The total is the log and its times together, 10 + 3 here and 100 + 20 for the second part.
  EXPECT_EQ(first.size, 13U);
  const logfolder::LogFile& second = listing.logs[1];
  EXPECT_EQ(second.stem, b);
  EXPECT_TRUE(second.plain && second.times && !second.compressed && !second.compressed_times);
  EXPECT_EQ(second.plain_size, 100U);
  EXPECT_EQ(second.times_size, 20U);
  EXPECT_EQ(second.size, 120U);  // not the temporaries
  EXPECT_EQ(listing.logs[2].stem, c);
  EXPECT_FALSE(listing.logs[2].times);
  ASSERT_EQ(listing.orphan_times.size(), 1U);
  EXPECT_EQ(listing.orphan_times[0].stem, gone);
  EXPECT_EQ(listing.orphan_times[0].size, 7U);
  // Sorted in a copy, so the test does not depend on the order in which temporaries are listed.
  std::vector<std::string> temporaries = listing.temporaries;
  std::sort(temporaries.begin(), temporaries.end());
  EXPECT_EQ(temporaries, (std::vector<std::string>{"." + b + ".log.zst", "." + b + ".times.zst"}));
}

}  // namespace
