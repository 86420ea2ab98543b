// tapline-writer's decisions, driven in-process: the names and their order, sizes, which files
// the limits remove, and the settings it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "folder.hpp"
#include "names.hpp"
#include "retention.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

namespace {

using logfolder::LogFile;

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
    const auto parts = logfolder::parse_name(c.name);
    ASSERT_EQ(parts.has_value(), c.ours) << c.name;
    if (parts) {
      EXPECT_EQ(parts->kind, c.kind) << c.name;
    }
  }
}

TEST(Sizes, AreBytesOrPowersOf1024) {
  EXPECT_EQ(tapwriter::parse_size("4096"), 4096U);
  EXPECT_EQ(tapwriter::parse_size("1000B"), 1000U);
  EXPECT_EQ(tapwriter::parse_size("500K"), 500U * 1024);
  EXPECT_EQ(tapwriter::parse_size("10M"), 10U * 1024 * 1024);
  EXPECT_EQ(tapwriter::parse_size("2G"), 2ULL << 30);
  for (const char* bad : {"", "0", "0M", "M", "10X", "-1K", "1.5M", "10m", " 1K", "99999999999G"}) {
    EXPECT_FALSE(tapwriter::parse_size(bad).has_value()) << bad;
  }
}

// Closed files of the given sizes, oldest first, named a second apart.
std::vector<LogFile> files(const std::vector<std::uint64_t>& sizes) {
  std::vector<LogFile> logs(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    logs[i].stem = "20261212T1200" + std::to_string(10 + i) + "Z";
    logs[i].plain = true;
    logs[i].plain_size = logs[i].size = sizes[i];
  }
  return logs;
}

TEST(Limits, RemoveTheOldestAsFarAsNeededButNeverTheOpenFile) {
  struct Case {
    const char* name;
    tapwriter::Limits limits;
    std::uint64_t free;
    std::size_t expected;
  };
  const std::vector<LogFile> logs = files({100, 200, 300, 400});  // the last is open
  const std::vector<Case> cases{
      {"within every limit", {4, 1000, 50}, 60, 0},
      {"one file too many", {3, 0, 0}, 0, 1},
      {"keep 1: all closed ones", {1, 0, 0}, 0, 3},
      {"total over the cap", {10, 750, 0}, 0, 2},        // 1000 -> 900 -> 700
      {"free under the floor", {10, 0, 500}, 250, 2},    // 250 -> 350 -> 550
      {"cap below the open file", {10, 100, 0}, 0, 3},   // never the open one
      {"the strictest limit wins", {3, 950, 0}, 0, 1},   // count 1, cap 1
      {"the floor cannot be met", {10, 0, 10000}, 0, 3}  // all closed, no more
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tapwriter::files_over_limits(logs, logs.back().stem, c.limits, c.free), c.expected)
        << c.name;
  }
}

TEST(Settings, RefuseWhatCannotBeUsedWithOneLineNamingIt) {
  const testsupport::TempDir dir;
  struct Case {
    std::vector<const char*> args;
    const char* named;
  };
  const std::vector<Case> cases{
      {{"--rotate", "10X"}, "--rotate 10X"},   {{"--rotate", "weekly"}, "--rotate weekly"},
      {{"--keep", "0"}, "--keep 0"},           {{"--keep", "2K"}, "--keep 2K"},
      {{"--max-use", "lots"}, "--max-use"},    {{"--keep-free", "-1"}, "--keep-free"},
      {{"--sync", "0"}, "--sync 0"},           {{"--sync", "soon"}, "--sync soon"},
      {{"--compress", "maybe"}, "--compress"}, {{"--colour"}, "--colour"},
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
  const char* missing[] = {"tapline-writer", "/nonexistent/logs"};
  EXPECT_EQ(tapwriter::parse_command_line(2, missing).message,
            "folder /nonexistent/logs: No such file or directory");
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
}

}  // namespace
