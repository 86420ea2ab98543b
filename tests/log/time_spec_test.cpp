// The times --since and --until take, read as journalctl reads them, in a zone half an hour off
// UTC, at a fixed now (systemd's own reading of them: time_oracle_test.cpp); the stamps written
// before lines; the command line's decisions.
#include "time_spec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "options.hpp"
#include "process.hpp"
#include "reader.hpp"
#include "temp_dir.hpp"

namespace {

using taplog::Micros;

constexpr Micros second = 1'000'000;
// 2026-12-15 18:15:22.5 UTC, which is 23:45:22.5 on the same day in Kolkata (UTC+05:30).
constexpr Micros now = 1797358522 * second + second / 2;

class InZone : public ::testing::Test {
 protected:
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override { use_zone("Asia/Kolkata"); }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(InZone, ReadsEveryFormJournalctlTakes) {
  struct Case {
    const char* text;
    Micros expected;
  };
  const Micros three_local = 1797283800 * second;  // 2026-12-15 03:00 in Kolkata
  const Micros three_utc = 1797303600 * second;    // 2026-12-15 03:00 UTC
  const std::vector<Case> cases{
      {"now", now},
      {"2026-12-15 03:00", three_local},
      {"2026-12-15 03:00:30", three_local + 30 * second},
      {"2026-12-15 03:00:30.25", three_local + 30 * second + second / 4},
      {"2026-12-15 03:00:30.1234565", three_local + 30 * second + 123457},  // rounded
      {"  2026-12-15 \t 03:00", three_local},
      {"2026-12-15 3:0", three_local},
      {"26-12-15 03:00", three_local},
      {"Tue 2026-12-15 03:00", three_local},
      {"tuesday 2026-12-15 03:00", three_local},
      {"Dec 15 03:00:00", three_local},  // this year
      {"2026-12-15", 1797273000 * second},
      {"03:00", three_local},  // today, where the clock is
      {"3:00 UTC", three_utc},
      {"2026-12-15 23:59:60", 1797359400 * second},  // a leap second: the next day's midnight
      {"2026-02-30", 1772389800 * second},           // 2026-03-02, as systemd carries it
      {"2026-12-15 03:00 UTC", three_utc},
      {"2026-12-15 03:00 utc", three_utc},
      {"2026-12-15 03:00 IST", three_local},
      {"2026-12-15 03:00 Australia/Adelaide", three_utc - 37800 * second},  // UTC+10:30 in summer
      {"2026-07-01 03:00 Australia/Adelaide", 1782840600 * second},         // 2026-06-30 17:30 UTC
      {"2026-12-15T03:00:00.250+05:30", three_local + second / 4},          // as -t writes it
      {"2026-12-15T03:00:00Z", three_utc},
      {"2026-12-15 03:00:00-08:00", three_utc + 8 * second * 3600},
      {"today", 1797273000 * second},
      {"yesterday", 1797186600 * second},
      {"tomorrow", 1797359400 * second},
      {"today UTC", 1797292800 * second},
      {"yesterday Australia/Adelaide", 1797255000 * second},  // 2026-12-14 13:30 UTC
      {"-30s", now - 30 * second},
      {"-15min", now - 900 * second},
      {"-2h", now - 7200 * second},
      {"-1.5h", now - 5400 * second},
      {"-.5h", now - 1800 * second},
      {"+3h30min", now + 12600 * second},
      {"-1d 2h", now - 93600 * second},
      {"-55s500ms", now - 55 * second - second / 2},
      {"-2 weeks", now - 14 * second * 86400},
      {"-1\xCE\xBCs", now - 1},
      {"-0.0000019s", now - 1},  // a fraction cut, not rounded, as systemd cuts it
      {"11min ago", now - 660 * second},
      {"2 h ago", now - 7200 * second},
      {"5s left", now + 5 * second},
      {"@1797300000", 1797300000 * second},
      {"@1797300000.125", 1797300000 * second + second / 8},
      {"@0", 0},
      {"9999-12-30 23:59:59 UTC", taplog::latest_time},
      {"@253402214399", taplog::latest_time},
      {"1970-01-01 05:30", 0},
  };
  for (const Case& c : cases) {
    const auto read = taplog::read_time(c.text, now);
    ASSERT_EQ(read.problem, taplog::TimeProblem::none) << c.text;
    EXPECT_EQ(read.time, c.expected) << c.text;
  }
}

// tzdata's CET, EET, WET and MET are zones with summer time, not fixed standard-time offsets: a
// time named in one is read in that zone, whatever the local zone is, as systemd reads it.
TEST_F(InZone, TzdataZonesThatLookLikeAbbreviationsKeepTheirSummerTime) {
  const Micros july_three_utc = 1784084400 * second;      // 2026-07-15 03:00 UTC
  const Micros december_three_utc = 1797303600 * second;  // 2026-12-15 03:00 UTC
  struct Case {
    const char* zone;
    Micros summer_offset;  // east of UTC, in summer
  };
  for (const char* local : {"Asia/Kolkata", "CET", "EET", "WET", "MET"}) {
    use_zone(local);
    for (const Case& c : std::vector<Case>{
             {"CET", 2 * 3600 * second},
             {"MET", 2 * 3600 * second},
             {"EET", 3 * 3600 * second},
             {"WET", 1 * 3600 * second},
         }) {
      const std::string summer = std::string("2026-07-15 03:00 ") + c.zone;
      const auto read = taplog::read_time(summer, now);
      ASSERT_EQ(read.problem, taplog::TimeProblem::none) << summer << " in " << local;
      EXPECT_EQ(read.time, july_three_utc - c.summer_offset) << summer << " in " << local;
      const std::string winter = std::string("2026-12-15 03:00 ") + c.zone;
      EXPECT_EQ(taplog::read_time(winter, now).time,
                december_three_utc - c.summer_offset + 3600 * second)
          << winter << " in " << local;
    }
  }
  // The local zone's summer abbreviation still says summer time.
  use_zone("CET");
  EXPECT_EQ(taplog::read_time("2026-07-15 03:00 CEST", now).time, july_three_utc - 7200 * second);
}

// The local zone's abbreviations are those in use around the clock's reading, whatever local
// time was converted before: converting an old time once made "IST" unknown to the next read.
TEST_F(InZone, AbbreviationsDoNotDependOnTheTimeConvertedBefore) {
  struct Case {
    const char* zone;
    const char* text;
    Micros utc;
  };
  for (const Case& c : std::vector<Case>{
           {"Europe/Dublin", "2026-07-15 03:00 IST", 1784084400 * second - 3600 * second},
           {"Asia/Kolkata", "2026-07-15 03:00 IST", 1784084400 * second - 19800 * second},
           {"Europe/Berlin", "2026-12-15 03:00 CET", 1797303600 * second - 3600 * second},
       }) {
    use_zone(c.zone);
    for (const char* before : {"", "0206-01-30 12:00", "1890-06-01 12:00", "9000-06-01 12:00"}) {
      if (*before != '\0') (void)taplog::read_time(before, now);
      const auto read = taplog::read_time(c.text, now);
      ASSERT_EQ(read.problem, taplog::TimeProblem::none) << c.text << " after " << before;
      EXPECT_EQ(read.time, c.utc) << c.text << " in " << c.zone << " after " << before;
    }
  }
}

// Every form that is not a time, refused rather than guessed; and every time outside the range,
// refused rather than wrapped or brought to its edge.
const std::vector<std::string> bad_times{
    "",
    "nowish",
    "2026-13-01",
    "2026-12-32",
    "2026-12-15 24:00",
    "2026-12-15 03:60",
    "2026-12-15 03",
    "2026-12-15 03:00:",
    "2026-12-15 03:00:00.",
    "2026-12-15 03:00 ",
    "15.12.2026",
    "2026/12/15",
    "2026-12-15 03:00 Mars/Olympus",
    "2026-12-15 03:00 ../../etc/passwd",
    "2026-12-15 03:00 UTC UTC",
    "2026-12-15T03:00:00+05:30 UTC",  // two zones
    "2026-12-15T03:00:00+05:30 Europe/Berlin",
    "2026-12-15T03:00:00+24:00",
    "Wed 2026-12-15",  // a Tuesday
    "Someday 2026-12-15",
    "1797300000",  // an epoch wants its @
    "@",
    "@abc",
    "@-5",
    "-",
    "+",
    "-15 lightyears",
    "-5 mins",
    "-1..5h",
    "-5h garbage",
    "-1h Europe/Berlin",
    "ago",
    "now now",
    "today tomorrow",
};
const std::vector<std::string> times_out_of_range{
    "@9999999999999",
    "@253402214399.000001",
    "@infinity",
    "9999-12-31 23:59:59 UTC",
    "9999-12-30 23:59:59.5 UTC",
    "1900-01-01 UTC",
    "1969-12-31 23:59:59 UTC",
    "1970-01-01 05:29:59",  // in Kolkata
    "-57y",
    "+8000y",
    "+infinity",
    "-99999999999999999999",
};

TEST_F(InZone, RefusesEveryOtherForm) {
  for (const std::string& text : bad_times) {
    EXPECT_EQ(taplog::read_time(text, now).problem, taplog::TimeProblem::unreadable)
        << '"' << text << '"';
  }
  for (const std::string& text : times_out_of_range) {
    EXPECT_EQ(taplog::read_time(text, now).problem, taplog::TimeProblem::out_of_range)
        << '"' << text << '"';
  }
}

// The program itself (in the zone, which it inherits): one line naming the time and what is wrong
// with it, the status for a bad command line, nothing on standard output, before it looks at the
// folder at all.
TEST_F(InZone, BadTimeOneLineNamingItAndNothingElse) {
  for (const auto& [texts, why] :
       {std::pair{&bad_times, "not a time"}, std::pair{&times_out_of_range, "out of range"}}) {
    for (const std::string& text : *texts) {
      for (const char* option : {"--since", "--until"}) {
        const auto done = testsupport::run({TAPLINE_LOG_BIN, "/nonexistent", option, text});
        EXPECT_TRUE(done.exited() && done.exit_code() == 2) << option << " " << text;
        EXPECT_EQ(done.out, "") << option << " " << text;
        EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
        EXPECT_NE(done.err.find(std::string(option) + " \"" + text + "\": " + why),
                  std::string::npos)
            << done.err;
      }
    }
  }
}

TEST_F(InZone, StampsInLocalTimeOrUtc) {
  struct Case {
    const char* zone;
    logfolder::Millis time;
    bool utc;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"Asia/Kolkata", 1797283800250, false, "2026-12-15T03:00:00.250+05:30"},
      {"Asia/Kolkata", 1797283800250, true, "2026-12-14T21:30:00.250+00:00"},
      {"Australia/Adelaide", 1797283800250, false, "2026-12-15T08:00:00.250+10:30"},
      {"Australia/Adelaide", 1782835200007, false, "2026-07-01T01:30:00.007+09:30"},
      {"America/St_Johns", 1797283800999, false, "2026-12-14T18:00:00.999-03:30"},
      {"UTC", -1, false, "1969-12-31T23:59:59.999+00:00"},  // a gateway that booted in 1970
      {"Asia/Kolkata", -1500, true, "1969-12-31T23:59:58.500+00:00"},
  };
  for (const Case& c : cases) {
    use_zone(c.zone);
    EXPECT_EQ(taplog::format_stamp(c.time, c.utc), c.expected) << c.zone << " " << c.time;
  }
}

TEST(CommandLine, Decisions) {
  using Action = taplog::Parsed::Action;
  struct Case {
    std::vector<const char*> args;
    Action action;
    std::optional<std::uint64_t> lines;
    bool follow;
  };
  const std::vector<Case> cases{
      {{"logs"}, Action::run, std::nullopt, false},
      {{"logs", "-n", "5"}, Action::run, 5, false},
      {{"logs", "--lines", "0"}, Action::run, 0, false},
      {{"logs", "-f"}, Action::run, 10, true},  // as tail -f starts
      {{"logs", "-f", "-n", "3"}, Action::run, 3, true},
      {{"logs", "-f", "--since", "-1min"}, Action::run, std::nullopt, true},  // from there
      {{"logs", "-n", "-1"}, Action::refuse, std::nullopt, false},
      {{"logs", "-n", "many"}, Action::refuse, std::nullopt, false},
      {{"logs", "--since"}, Action::refuse, std::nullopt, false},
      {{"logs", "-S", "@20", "-U", "@10"}, Action::refuse, std::nullopt, false},  // reversed
      {{"logs", "-S", "@10", "-U", "@10"},
       Action::run,
       std::nullopt,
       false},  // empty, not reversed
      {{}, Action::refuse, std::nullopt, false},
      {{"logs", "other"}, Action::run, std::nullopt, false},  // two sources
      {{"--all", "logs"}, Action::refuse, std::nullopt, false},
      {{"logs", "--bogus"}, Action::refuse, std::nullopt, false},
      {{"logs", "-i"}, Action::refuse, std::nullopt, false},  // without --grep
      {{"logs", "--list", "-f"}, Action::refuse, std::nullopt, false},
      {{"logs", "-o", "xml"}, Action::refuse, std::nullopt, false},
      {{"--help"}, Action::help, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"tapline-log"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto parsed = taplog::parse_command_line(static_cast<int>(argv.size()), argv.data(), now);
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    ASSERT_EQ(parsed.action, c.action) << shown << parsed.message;
    if (c.action != Action::run) continue;
    EXPECT_EQ(parsed.options.lines, c.lines) << shown;
    EXPECT_EQ(parsed.options.follow, c.follow) << shown;
  }
  const char* argv[] = {"tapline-log", "-S", "@10", "-U", "@20.5", "-t", "--utc", "x"};
  const auto parsed = taplog::parse_command_line(8, argv, now);
  ASSERT_EQ(parsed.action, Action::run) << parsed.message;
  EXPECT_EQ(parsed.options.since, 10 * second);
  EXPECT_EQ(parsed.options.until, 20 * second + second / 2);
  EXPECT_TRUE(parsed.options.timestamps && parsed.options.utc);
}

TEST(CommandLine, ANameThatIsNoFolderIsTheServiceInstances) {
  EXPECT_EQ(taplog::folder_of("pumps-a", false), "/var/log/tapline/pumps-a");
  EXPECT_EQ(taplog::folder_of("pumps-a", true), "pumps-a");  // a folder here by that name
  EXPECT_EQ(taplog::folder_of("logs/", false), "logs/");     // a path: as given, to fail on it
}

}  // namespace
