// tapline-writer's decisions, driven in-process: the names and their order, sizes, which files
// the limits remove, and the settings it refuses.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "folder.hpp"
#include "names.hpp"
#include "retention.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

namespace {

constexpr std::time_t noon = 1797076800;  // 2026-12-12T12:00:00Z

TEST(Names, FollowTheClockAndNeverSortBeforeAnEarlierFile) {
  struct Case {
    std::time_t now;
    std::string newest;
    std::string expected;
  };
  const std::vector<Case> cases{
      {noon, "", "20261212T120000Z"},
      {noon, "20261212T115959Z", "20261212T120000Z"},
      {noon, "20261212T120000Z", "20261212T120000Z_000001"},                // same second
      {noon, "20261212T120000Z_000009", "20261212T120000Z_000010"},         // and again
      {noon - 3600, "20261212T120000Z_000002", "20261212T120000Z_000003"},  // clock went back
      {noon + 1, "20261212T120000Z_000002", "20261212T120001Z"},
      // Every serial of a second taken: the second after, also past a day's, a year's end.
      {noon, "20261212T120000Z_999999", "20261212T120001Z"},
      {noon, "20261231T235959Z_999999", "20270101T000000Z"},
      // A time no clock gives (a damaged record, a name made by hand): the next in digit order,
      // not the 1970 or the calendar's carry a date function makes of it.
      {noon, "20261399T000000Z_999999", "20261399T000001Z"},
      {noon, "20261212T129999Z_999999", "20261212T130000Z"},
      {noon, "99991231T235959Z_999999", "99991231T235960Z"},  // no year 10000 in a name
  };
  for (const Case& c : cases) {
    const std::string stem = logfolder::next_stem(c.now, c.newest);
    EXPECT_EQ(stem, c.expected) << "after " << c.newest;
    EXPECT_GT(stem, c.newest);
  }
}

// Byte order (the C locale) of every kind of name is the order of the stream.
TEST(Names, SortInStreamOrderPlainAndCompressedAlike) {
  const std::vector<std::string> in_order{"20261212T115959Z_000001.log.zst",
                                          "20261212T120000Z.log",
                                          "20261212T120000Z.log.zst",
                                          "20261212T120000Z_000001.log",
                                          "20261212T120000Z_000002.log.zst",
                                          "20261212T120000Z_000010.log",
                                          "20261212T120001Z.log"};
  std::vector<std::string> sorted = in_order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, in_order);
}

TEST(Names, TellTheWritersFilesFromOthers) {
  using Kind = logfolder::NameParts::Kind;
  struct Case {
    std::string name;
    bool ours;
    Kind kind;
  };
  const std::vector<Case> cases{
      {"20261212T120000Z.log", true, Kind::plain},
      {"20261212T120000Z_000003.log.zst", true, Kind::compressed},
      {".20261212T120000Z.log.zst", true, Kind::temporary},
      {"20261212T120000Z.times", true, Kind::times},
      {"20261212T120000Z_000003.times.zst", true, Kind::compressed_times},
      {".20261212T120000Z_000003.times.zst", true, Kind::temporary_times},
      {".20261212T120000Z.times", false, Kind::plain},
      {"20261212T120000Z.times.gz", false, Kind::plain},
      {"20261212T120000Z.txt", false, Kind::plain},
      {"20261212T120000Z_3.log", false, Kind::plain},
      {"2026121xT120000Z.log", false, Kind::plain},
      {"current", false, Kind::plain},
      {".20261212T120000Z.log", false, Kind::plain},
  };
  for (const Case& c : cases) {
    const auto parsed = logfolder::parse_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.ours) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->kind, c.kind) << c.name;
    }
  }
}

TEST(Sizes, AreBytesOrPowersOf1024) {
  EXPECT_EQ(tapwriter::parse_size("4096B"), 4096U);
  EXPECT_EQ(tapwriter::parse_size("1000B"), 1000U);
  EXPECT_EQ(tapwriter::parse_size("500K"), 500U * 1024);
  EXPECT_EQ(tapwriter::parse_size("10M"), 10U * 1024 * 1024);
  EXPECT_EQ(tapwriter::parse_size("2G"), 2ULL << 30);
  for (const char* bad :
       {"", "0", "4096", "0M", "M", "B", "10X", "-1K", "1.5M", "10m", " 1K", "99999999999G"}) {
    EXPECT_FALSE(tapwriter::parse_size(bad).has_value()) << bad;
  }
}

// Parts, oldest first, named a second apart: S settled (its size final), P still to be
// compressed (closed, plain), N the newest (open, or the last closed until compressed), L the
// newest and settled (open, with compression off), and their sizes.
std::vector<tapwriter::Part> parts(const std::string& kinds,
                                   const std::vector<std::uint64_t>& sizes) {
  std::vector<tapwriter::Part> result(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    result[i] = {"20261212T1200" + std::to_string(10 + i) + "Z", sizes[i],
                 kinds[i] == 'S' || kinds[i] == 'L', kinds[i] == 'N' || kinds[i] == 'L',
                 static_cast<std::int64_t>(i) * 1000};
  }
  return result;
}

TEST(Limits, RemoveTheOldestAsFarAsNeededButNeverTheNewestData) {
  struct Case {
    const char* name;
    std::string kinds;
    std::vector<std::uint64_t> sizes;
    tapwriter::Limits limits;
    std::uint64_t free;
    std::size_t removed;
    bool over_max_use;
    bool over_keep_free;
  };
  const std::vector<Case> cases{
      {"within every limit", "SSSN", {100, 200, 300, 0}, {4, 1000, 50, {}}, 60, 0, false, false},
      {"one file too many", "SSSN", {100, 200, 300, 0}, {3, 0, 0, {}}, 0, 1, false, false},
      {"keep 1: all closed ones", "SSSN", {100, 200, 300, 0}, {1, 0, 0, {}}, 0, 3, false, false},
      // 600 -> 500 -> 300: the newest, plain and growing, does not count before it is compressed
      {"total over the cap", "SSSN", {100, 200, 300, 5000}, {10, 450, 0, {}}, 0, 2, false, false},
      {"free under the floor", "SSSN", {100, 200, 300, 0}, {10, 0, 500, {}}, 250, 2, false, false},
      {"the strictest limit wins", "SSSN", {100, 200, 300, 0}, {3, 550, 0, {}}, 0, 1, false, false},
      // a stream that compresses well: the just-closed file waits, the older ones stay
      {"a just-closed file counts once compressed",
       "SSNN",
       {100, 200, 7000000, 0},
       {10, 400, 0, {}},
       0,
       0,
       false,
       false},
      {"a cap below one compressed file",
       "SSN",
       {900, 800, 0},
       {10, 500, 0, {}},
       0,
       2,
       false,
       false},
      {"a cap below the newest, still plain with compression off",
       "SSL",
       {100, 200, 700},
       {10, 500, 0, {}},
       0,
       2,
       true,
       false},
      {"the floor cannot be met",
       "SSNN",
       {100, 200, 300, 0},
       {10, 0, 10000, {}},
       0,
       2,
       false,
       true},
      // removal keeps one stretch of the stream: an older part still to be compressed stops a
      // size limit, whose measure it is not yet...
      {"waits for an older compression",
       "SPSN",
       {100, 200, 300, 0},
       {10, 250, 0, {}},
       0,
       1,
       true,
       false},
      // ...but not the count: under fast input, compression lags and parts would pile up
      {"the count does not wait for compressions",
       "SPPPN",
       {100, 200, 300, 400, 0},
       {2, 0, 0, {}},
       0,
       3,
       false,
       false},
      {"the count, then a size limit that waits",
       "SPPSN",
       {100, 200, 300, 400, 0},
       {4, 100, 0, {}},
       0,
       1,
       true,
       false},
      {"no parts at all", "", {}, {10, 100, 100, {}}, 0, 0, false, true},
      {"no count, no other limit", "SSSN", {100, 200, 300, 0}, {0, 0, 0, {}}, 0, 0, false, false},
      {"older than the age", "SSSN", {100, 200, 300, 0}, {0, 0, 0, 1500}, 0, 2, false, false},
      // a part too old goes whatever its compression: it would only be compressed to go
      {"age does not wait for compressions",
       "SPSN",
       {100, 200, 300, 0},
       {0, 0, 0, 1500},
       0,
       2,
       false,
       false},
      {"age never takes the newest data",
       "SNN",
       {100, 200, 0},
       {0, 0, 0, 9000},
       0,
       1,
       false,
       false},
      {"age and a count together", "SSSSN", {1, 1, 1, 1, 0}, {2, 0, 0, 1500}, 0, 3, false, false},
  };
  for (const Case& c : cases) {
    const auto verdict = tapwriter::decide_retention(parts(c.kinds, c.sizes), c.limits, c.free);
    EXPECT_EQ(verdict.remove, c.removed) << c.name;
    EXPECT_EQ(verdict.over_max_use, c.over_max_use) << c.name;
    EXPECT_EQ(verdict.over_keep_free, c.over_keep_free) << c.name;
    // Decided from the oldest parts alone, with the totals of all, it goes as far: to the end
    // of what it was given at most.
    const auto all = parts(c.kinds, c.sizes);
    const std::uint64_t used = std::accumulate(all.begin(), all.end(), std::uint64_t{0},
                                               [](std::uint64_t sum, const tapwriter::Part& part) {
                                                 return sum + (part.settled ? part.size : 0);
                                               });
    for (std::size_t length = 0; length <= all.size(); ++length) {
      const std::vector<tapwriter::Part> oldest(all.begin(), all.begin() + length);
      const auto from_oldest =
          tapwriter::decide_retention(oldest, all.size(), used, c.limits, c.free);
      EXPECT_EQ(from_oldest.remove, std::min(length, c.removed)) << c.name << ", " << length;
    }
  }
}

TEST(Settings, RefuseWhatCannotBeUsedWithOneLineNamingIt) {
  const testsupport::TempDir dir;
  struct Case {
    std::vector<const char*> args;
    const char* named;
  };
  const std::vector<Case> cases{
      {{"--rotate", "10X"}, "--rotate 10X"},
      {{"--rotate", "weekly"}, "--rotate weekly"},
      {{"--keep", "0"}, "--keep 0"},
      {{"--keep", "2K"}, "--keep 2K"},
      {{"--max-use", "lots"}, "--max-use"},
      {{"--keep-free", "-1"}, "--keep-free"},
      {{"--sync", "0"}, "--sync 0"},
      {{"--sync", "soon"}, "--sync soon"},
      {{"--compress", "maybe"}, "--compress"},
      {{"--colour"}, "--colour"},
      // A size without its unit is most likely megabytes with the M forgotten, not bytes.
      {{"--rotate", "10"}, "--rotate 10: give a unit, e.g. 10M"},
      {{"--max-use", "500"}, "--max-use 500: give a unit, e.g. 500M"},
      {{"--keep-free=2048"}, "--keep-free 2048: give a unit, e.g. 2048M"},
      {{"--max-use", "150%"}, "--max-use 150%"},
      {{"--keep-free", "0%"}, "--keep-free 0%"},
      {{"--max-age", "soon"}, "--max-age soon"},
      {{"--max-age", "0"}, "--max-age 0"},
      {{"--max-age", "-30d"}, "--max-age -30d"},
      {{"--max-age", "infinity"}, "--max-age infinity"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"tapline-writer"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(dir.path().c_str());
    const auto parsed = tapwriter::parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.action, tapwriter::Parsed::Action::refuse) << c.named;
    EXPECT_NE(parsed.message.find(c.named), std::string::npos) << parsed.message;
    EXPECT_EQ(parsed.message.find('\n'), std::string::npos) << parsed.message;
  }
  // A missing folder is made at the start, but not under a file.
  const std::string made = dir.path() + "/a/b/logs";
  const char* missing[] = {"tapline-writer", made.c_str()};
  EXPECT_EQ(tapwriter::parse_command_line(2, missing).action, tapwriter::Parsed::Action::run);
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  const std::string under_file = file + "/logs/";
  const char* under[] = {"tapline-writer", under_file.c_str()};
  EXPECT_EQ(tapwriter::parse_command_line(2, under).message,
            "folder " + under_file + ": Not a directory");
}

// A size no file can reach here would only fail at the first write past it (EFBIG): the file
// size limit of the process (ulimit -f) is one such bound, off_t's range on a 32-bit build another.
TEST(Settings, RefuseARotationSizeNoFileCanReach) {
  const testsupport::TempDir dir;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < (2U << 20)) {
    GTEST_SKIP() << "this process may not write files of 2 MiB";
  }
  rlimit one_mib = before;
  one_mib.rlim_cur = 1U << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &one_mib), 0);
  auto rotate = [&](const char* size) {
    const char* argv[] = {"tapline-writer", "--rotate", size, dir.path().c_str()};
    return tapwriter::parse_command_line(4, argv);
  };
  const auto over = rotate("1025K");
  const auto at = rotate("1M");
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(over.action, tapwriter::Parsed::Action::refuse);
  EXPECT_EQ(over.message, "--rotate 1025K: a file may hold at most 1048576 bytes on this system");
  EXPECT_EQ(at.action, tapwriter::Parsed::Action::run) << at.message;
  EXPECT_EQ(at.settings.rotate_size, 1U << 20);
  // Without a limit, the largest size taken is one a 64-bit off_t reaches.
  if (before.rlim_cur == RLIM_INFINITY) {
    const auto largest = rotate("1048576G");
    EXPECT_EQ(largest.action, tapwriter::Parsed::Action::run) << largest.message;
  }
}

TEST(Settings, TakeWhatTheServiceGives) {
  const testsupport::TempDir dir;
  const char* argv[] = {
      "tapline-writer",  "--rotate", "daily",  "--keep", "7",          "--max-use", "1G",
      "--keep-free",     "off",      "--sync", "0.5",    "--compress", "no",        "--check",
      dir.path().c_str()};
  const auto parsed = tapwriter::parse_command_line(15, argv);
  ASSERT_EQ(parsed.action, tapwriter::Parsed::Action::check) << parsed.message;
  const tapwriter::Settings& s = parsed.settings;
  EXPECT_TRUE(s.rotate_daily);
  EXPECT_EQ(s.keep, 7U);
  EXPECT_EQ(s.max_use, 1ULL << 30);
  EXPECT_EQ(s.keep_free, 0U);
  EXPECT_EQ(s.sync_seconds, 0.5);
  EXPECT_FALSE(s.compress);

  // Ages in the reader's time syntax; shares of the folder's filesystem.
  const char* aged[] = {"tapline-writer", "--max-age", "1d 12h",         "--keep",          "off",
                        "--max-use",      "50%",       "--keep-free=1%", dir.path().c_str()};
  const auto age = tapwriter::parse_command_line(9, aged);
  ASSERT_EQ(age.action, tapwriter::Parsed::Action::run) << age.message;
  struct statvfs filesystem {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &filesystem), 0);
  const std::uint64_t size = std::uint64_t{filesystem.f_blocks} * filesystem.f_frsize;
  EXPECT_EQ(age.settings.max_age_ms, 36LL * 3600 * 1000);
  EXPECT_EQ(age.settings.keep, 0U);
  EXPECT_EQ(age.settings.max_use, size / 100 * 50);
  EXPECT_EQ(age.settings.keep_free, size / 100);

  // The defaults, after journald's: 10 % and 15 % of the filesystem, each at most 4 GiB; no
  // count and no age.
  const char* plain[] = {"tapline-writer", dir.path().c_str()};
  const tapwriter::Settings d = tapwriter::parse_command_line(2, plain).settings;
  EXPECT_EQ(d.keep, 0U);
  EXPECT_EQ(d.max_age_ms, 0);
  EXPECT_EQ(d.max_use, std::min<std::uint64_t>(size / 100 * 10, 4ULL << 30));
  EXPECT_EQ(d.keep_free, std::min<std::uint64_t>(size / 100 * 15, 4ULL << 30));
  EXPECT_EQ(d.rotate_size, std::clamp<std::uint64_t>(d.max_use / 8, 64 << 10, 10 << 20));
}

}  // namespace
