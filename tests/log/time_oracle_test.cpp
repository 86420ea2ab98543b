// The times --since and --until take, against systemd's own reader of them: each form below is
// given to `systemd-analyze timestamp` and to ours, in zones off UTC by half an hour, with and
// without summer time, around the changes of summer time. Where systemd takes a form, ours must
// take it as the same instant; where systemd refuses one, so must ours; except for the rows
// marked as ours going further (the ISO forms, zone names) or refusing beyond the range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "process.hpp"
#include "time_spec.hpp"

namespace {

using taplog::Micros;
using taplog::TimeProblem;

enum class Kind {
  same,       // systemd's answer is ours
  extension,  // systemd refuses it; ours reads it as `equivalent` (in `equivalent_zone`) reads
  narrower,   // systemd takes it, but beyond what it can show: ours refuses it as out of range
};

struct Form {
  const char* text;
  Kind kind = Kind::same;
  const char* equivalent = nullptr;
  const char* equivalent_zone = nullptr;  // nullptr: the zone of the run
};

// Every row runs in every zone of `zones`.
const std::vector<Form> forms{
    // Dates and times, the fields as short as systemd allows.
    {"2026-12-15 03:00"},
    {"2026-12-15 03:00:30"},
    {"2026-12-15 03:00:30.25"},
    {"2026-12-15 03:00:30.1234567"},  // rounded on the seventh digit
    {"2026-12-15 23:59:59.9999995"},  // into the next day
    {"2026-12-15 3:00"},
    {"2026-1-5 03:00"},
    {"2026-1-5"},
    {"2026-12-15 03:00:5"},
    {"03:00:5"},
    {"3:00"},
    {"23:59"},
    {"  2026-12-15 03:00"},
    {"2026-12-15\t03:00"},
    {"2026-12-15   03:00"},
    {"26-12-15 03:00"},
    {"70-01-02"},
    {"69-12-31"},
    {"Dec 15 03:00:00"},
    {"dec 15 03:00:00.5"},
    {"December 15 03:00:00"},
    {"Dec 15 03:00"},
    {"2026-12-15"},
    // Carried into what follows, as systemd does.
    {"2026-12-15 23:59:60"},
    {"2026-12-15 23:59:61"},
    {"2026-02-29"},
    {"2026-02-31 12:00"},
    // Days of the week.
    {"Tue 2026-12-15 03:00"},
    {"tuesday 2026-12-15 03:00"},
    {"TUE 2026-12-15"},
    {"Wed 2026-12-15"},
    {"Tues 2026-12-15"},
    // Zones: UTC in any case, the zone's own abbreviations (with the summer time they say).
    {"2026-12-15 03:00 UTC"},
    {"2026-12-15 03:00 utc"},
    {"2026-12-15 03:00:00.5 UTC"},
    {"03:00 UTC"},
    {"2026-12-15 03:00 IST"},
    {"2026-07-15 03:00 ist"},
    {"2026-12-15 03:00 NST"},
    {"2026-07-15 03:00 NDT"},
    {"2026-07-15 03:00 NST"},
    {"2026-07-15 03:00 CEST"},
    {"2026-12-15 03:00 CEST"},
    {"today IST"},
    // Around the changes of summer time: an hour that does not exist, one that comes twice.
    {"2026-03-29 02:30"},
    {"2026-10-25 02:30"},
    {"2026-03-08 02:30"},
    {"2026-11-01 00:30"},
    {"2026-11-01 01:30"},
    // Days.
    {"now"},
    {"today"},
    {"yesterday"},
    {"tomorrow"},
    {"today UTC"},
    {"yesterday utc"},
    // Relative to now.
    {"-30s"},
    {"-15min"},
    {"-1.5h"},
    {"-.5h"},
    {"+3h30min"},
    {"-1d 2h"},
    {"-55s500ms"},
    {"-2 weeks"},
    {"-1M"},
    {"-1y"},
    {"-1\xCE\xBCs"},  // Greek mu
    {"-1\xC2\xB5s"},  // micro sign
    {"-1usec"},
    {"-0"},
    {"- 5h"},
    {"-12.34 .56"},
    {"-12.34s.56"},
    {"11min ago"},
    {"2 h ago"},
    {"5s left"},
    {"1h30min ago"},
    // Since the epoch.
    {"@1797300000"},
    {"@1797300000.125"},
    {"@0"},
    {"@1min"},
    {"@ 5"},
    {"@253402214399"},
    // The bounds: the epoch, and a day short of the year 10000 in UTC.
    {"1970-01-01 00:00:00 UTC"},
    {"1969-12-31 23:59:59 UTC"},
    {"1970-01-01 00:00"},
    {"1900-01-01 UTC"},
    {"9999-12-30 23:59:59 UTC"},
    {"9999-12-30 23:59:59.5 UTC"},
    {"9999-12-31 23:59:59 UTC"},
    {"9999-12-31"},
    {"+10000y"},
    {"-100y"},
    {"+infinity"},
    {"-infinity"},
    {"@99999999999999999999"},
    {"@253402214400", Kind::narrower},
    {"@9999999999999", Kind::narrower},
    {"@infinity", Kind::narrower},
    // Not times.
    {""},
    {"nowish"},
    {"Now"},
    {"now now"},
    {"today tomorrow"},
    {"2026-12-15 03:00  "},
    {"2026-13-01"},
    {"2026-12-32"},
    {"2026-12-15 24:00"},
    {"2026-12-15 03:60"},
    {"2026-12-15 03:00:62"},
    {"2026-12-15 03"},
    {"2026-12-15 03:00:"},
    {"2026-12-15 03:00:00."},
    {"15.12.2026"},
    {"2026/12/15"},
    {"2026-12-15 03:00 UTC UTC"},
    {"2026-12-15 03:00 Mars/Olympus"},
    {"2026-12-15 03:00 ../../etc/passwd"},
    {"1797300000"},
    {"@"},
    {"@abc"},
    {"@-5"},
    {"-"},
    {"+"},
    {"--5h"},
    {"-5 mins"},
    {"-15 lightyears"},
    {"-1..5h"},
    {"-5."},
    {"-5h garbage"},
    {"-5h UTC"},
    {"ago"},
    {" ago"},
    {"-1h Europe/Berlin"},
    {"2026-12-15T03:00:00+05:30 UTC"},
    {"2026-12-15T03:00:00+24:00"},
    {"2026-12-15T03:00:00+05:3"},
    // Beyond systemd 252: the ISO form -t writes, and zones by name.
    {"2026-12-15T03:00", Kind::extension, "2026-12-15 03:00"},
    {"2026-12-15T03:00:00.250+05:30", Kind::extension, "2026-12-14 21:30:00.250 UTC"},
    {"2026-12-15T03:00:00Z", Kind::extension, "2026-12-15 03:00:00 UTC"},
    {"2026-12-15 03:00:00-08:00", Kind::extension, "2026-12-15 11:00:00 UTC"},
    {"2026-12-15T03:00-0330", Kind::extension, "2026-12-15 06:30 UTC"},
    {"2026-12-15T03:00+05", Kind::extension, "2026-12-14 22:00 UTC"},
    {"2026-12-15T03:00 UTC", Kind::extension, "2026-12-15 03:00 UTC"},
    {"2026-12-15 03:00 Europe/Berlin", Kind::extension, "2026-12-15 03:00", "Europe/Berlin"},
    {"2026-07-01 03:00 Australia/Adelaide", Kind::extension, "2026-07-01 03:00",
     "Australia/Adelaide"},
    {"2026-03-29 02:30 Europe/Berlin", Kind::extension, "2026-03-29 02:30", "Europe/Berlin"},
    {"yesterday America/St_Johns", Kind::extension, "yesterday", "America/St_Johns"},
    // A zone's name that is also an abbreviation: read as the zone, with its summer time if
    // tzdata gives it one, as newer systemd reads it.
    {"2026-12-15 03:00 EST", Kind::extension, "2026-12-15 03:00", "EST"},
    {"2026-12-15 03:00 CET", Kind::extension, "2026-12-15 03:00", "CET"},
    {"2026-07-15 03:00 CET", Kind::extension, "2026-07-15 03:00", "CET"},
    {"2026-07-15 03:00 EET", Kind::extension, "2026-07-15 03:00", "EET"},
    {"2026-07-15 03:00 WET", Kind::extension, "2026-07-15 03:00", "WET"},
    {"2026-07-15 03:00 MET", Kind::extension, "2026-07-15 03:00", "MET"},
};

const std::vector<const char*> zones{"Asia/Kolkata", "America/St_Johns", "Europe/Berlin"};

Micros wall_micros() {
  return logfolder::wall_clock_micros();
}

std::string oracle_path() {
  for (const char* path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

struct OracleAnswer {
  bool taken = false;
  bool fits = false;  // the instant fits in our microseconds
  Micros time = 0;
  std::string shown;  // what it said, for a failure's message
};

// systemd's reading of `text` where TZ is `zone`, from its "UNIX seconds: @S.UUUUUU" line.
OracleAnswer ask_systemd(const std::string& oracle, const std::string& text, const char* zone) {
  setenv("TZ", zone, 1);
  const auto done = testsupport::run({oracle, "timestamp", "--", text});
  OracleAnswer answer;
  answer.shown = done.out + done.err;
  if (!done.exited() || done.exit_code() != 0) return answer;
  answer.taken = true;
  const std::string key = "UNIX seconds: @";
  const std::size_t at = done.out.find(key);
  if (at == std::string::npos) return answer;
  // "@1797283800" or "@1797283800.500000"
  const std::string number = done.out.substr(at + key.size());
  char* end = nullptr;
  const unsigned long long seconds = std::strtoull(number.c_str(), &end, 10);
  unsigned long long micros = 0;
  if (*end == '.') micros = std::strtoull(end + 1, &end, 10);
  if (*end != '\n' || seconds > 9'000'000'000'000ULL) return answer;
  answer.fits = true;
  answer.time = static_cast<Micros>(seconds * 1'000'000 + micros);
  return answer;
}

class Oracle : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(Oracle, EveryFormAsSystemdReadsIt) {
  const std::string oracle = oracle_path();
  if (oracle.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  for (const char* zone : zones) {
    for (const Form& form : forms) {
      const std::string where = std::string(zone) + ": \"" + form.text + "\"";
      // Ours read just before and just after systemd's: its clock falls between, so a relative
      // form's instant falls between ours.
      setenv("TZ", zone, 1);
      tzset();
      const taplog::TimeRead before = taplog::read_time(form.text, wall_micros());
      const OracleAnswer systemd = ask_systemd(oracle, form.text, zone);
      setenv("TZ", zone, 1);
      tzset();
      const taplog::TimeRead after = taplog::read_time(form.text, wall_micros());
      EXPECT_EQ(before.problem, after.problem) << where;
      switch (form.kind) {
        case Kind::same:
          EXPECT_EQ(systemd.taken, before.problem == TimeProblem::none)
              << where << "\nsystemd: " << systemd.shown << "ours: " << before.time;
          if (!systemd.taken || before.problem != TimeProblem::none) break;
          EXPECT_TRUE(systemd.fits) << where << "\n" << systemd.shown;
          EXPECT_LE(before.time, systemd.time) << where << "\n" << systemd.shown;
          EXPECT_GE(after.time, systemd.time) << where << "\n" << systemd.shown;
          break;
        case Kind::narrower:
          EXPECT_TRUE(systemd.taken) << where << "\n" << systemd.shown;
          EXPECT_EQ(before.problem, TimeProblem::out_of_range) << where;
          break;
        case Kind::extension: {
          EXPECT_FALSE(systemd.taken) << where << " is no longer beyond systemd\n" << systemd.shown;
          const char* equivalent_zone = form.equivalent_zone ? form.equivalent_zone : zone;
          const OracleAnswer meant = ask_systemd(oracle, form.equivalent, equivalent_zone);
          EXPECT_TRUE(meant.taken && meant.fits) << where << "\n" << meant.shown;
          EXPECT_EQ(before.problem, TimeProblem::none) << where;
          EXPECT_LE(before.time, meant.time) << where << "\n" << meant.shown;
          EXPECT_GE(after.time, meant.time) << where << "\n" << meant.shown;
          break;
        }
      }
    }
  }
}

}  // namespace
