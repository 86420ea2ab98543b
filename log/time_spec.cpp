#include "time_spec.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "time_span.hpp"

namespace taplog {
namespace {

// A span, as systemd counts it: unsigned microseconds.
using Usec = std::uint64_t;
constexpr Usec per_second = 1'000'000;
constexpr const char* digits = "0123456789";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool ends_with_no_case(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         strncasecmp(text.c_str() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

struct Span {
  Usec micros = 0;
  TimeProblem problem = TimeProblem::none;
};

// A span as systemd writes one ("2h 30min", "1.5d"): the one reading the writer's --max-age
// takes too.
Span read_span(const std::string& text) {
  const tapline::TimeSpan span = tapline::read_span(text);
  switch (span.problem) {
    case tapline::SpanProblem::none:
      return {span.micros, TimeProblem::none};
    case tapline::SpanProblem::out_of_range:
      return {0, TimeProblem::out_of_range};
    case tapline::SpanProblem::unreadable:
      break;
  }
  return {0, TimeProblem::unreadable};
}

constexpr TimeRead unreadable{0, TimeProblem::unreadable};
constexpr TimeRead out_of_range{0, TimeProblem::out_of_range};

TimeRead within_range(Micros time) {
  if (time < 0 || time > latest_time) return out_of_range;
  return {time, TimeProblem::none};
}

// `now` moved by `span`, later or earlier.
TimeRead shifted(Micros now, const Span& span, bool later) {
  if (span.problem != TimeProblem::none) return {0, span.problem};
  if (now < 0 || now > latest_time) return out_of_range;
  const auto from = static_cast<Usec>(now);
  if (later) {
    return span.micros > static_cast<Usec>(latest_time) - from
               ? out_of_range
               : TimeRead{static_cast<Micros>(from + span.micros), TimeProblem::none};
  }
  return span.micros > from ? out_of_range
                            : TimeRead{static_cast<Micros>(from - span.micros), TimeProblem::none};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (month 1 to 12), without
// time_t, whose width differs between platforms.
std::int64_t days_from_civil(std::int64_t year, int month, int day_of_month) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const int shifted_month = month > 2 ? month - 3 : month + 9;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day_of_month - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The calendar fields of UTC second `seconds`, as gmtime gives them.
std::tm utc_fields(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t of_day = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  std::tm fields{};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = month - 1;
  fields.tm_mday = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  fields.tm_hour = static_cast<int>(of_day / 3600);
  fields.tm_min = static_cast<int>(of_day / 60 % 60);
  fields.tm_sec = static_cast<int>(of_day % 60);
  fields.tm_wday =
      static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);  // 1970-01-01: a Thursday
  fields.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  return fields;
}

// The fields as a UTC second, out-of-range days and seconds carried as timegm carries them.
std::int64_t utc_seconds(const std::tm& fields) {
  const auto year = static_cast<std::int64_t>(fields.tm_year) + 1900;
  const std::int64_t first_of_month = days_from_civil(year, fields.tm_mon + 1, 1);
  return (first_of_month + fields.tm_mday - 1) * 86400 +
         static_cast<std::int64_t>(fields.tm_hour) * 3600 +
         static_cast<std::int64_t>(fields.tm_min) * 60 + fields.tm_sec;
}

// The local calendar fields of UTC second `seconds`; nothing where time_t cannot hold it.
std::optional<std::tm> local_fields(std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const auto at = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (localtime_r(&at, &fields) == nullptr) return std::nullopt;
  return fields;
}

// Up to six digits of a second's fraction, in microseconds, rounded on the seventh, the rest
// skipped; nothing without a first digit.
std::optional<Usec> take_fraction(const char*& p) {
  Usec value = 0;
  for (int place = 0; place < 6; ++place) {
    if (!is_digit(*p)) {
      if (place == 0) return std::nullopt;
      for (; place < 6; ++place) value *= 10;
      break;
    }
    value = value * 10 + static_cast<Usec>(*p - '0');
    ++p;
  }
  if (*p >= '5' && *p <= '9') ++value;
  p += std::strspn(p, digits);
  return value;
}

// An ISO offset right after the time and ending the text: "Z", "+05:30", "-0330" or "+05". Its
// distance east of UTC in seconds.
std::optional<std::int64_t> read_offset(const char* p) {
  if (std::strcmp(p, "Z") == 0) return 0;
  if (*p != '+' && *p != '-') return std::nullopt;
  const int sign = *p == '-' ? -1 : 1;
  ++p;
  auto two_digits = [&p]() -> std::optional<int> {
    if (!is_digit(p[0]) || !is_digit(p[1])) return std::nullopt;
    const int value = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
    return value;
  };
  const auto hours = two_digits();
  std::optional<int> minutes = 0;
  if (*p == ':') {
    ++p;
    minutes = two_digits();
  } else if (*p != '\0') {
    minutes = two_digits();
  }
  if (!hours || !minutes || *p != '\0' || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 3600 + *minutes * 60);
}

// What the forms were read into, made an instant: in UTC, at an offset, or in the zone TZ names.
TimeRead instant_of(std::tm fields, Usec fraction, bool utc, std::optional<std::int64_t> offset) {
  std::int64_t seconds = 0;
  if (utc || offset) {
    seconds = utc_seconds(fields) - offset.value_or(0);
  } else {
    // -1 is mktime's failure (a time_t too narrow for the date) and a second before 1970 alike:
    // out of range both.
    const std::time_t local = std::mktime(&fields);
    if (local < 0) return out_of_range;
    seconds = local;
  }
  if (seconds < 0 || seconds > latest_time / static_cast<Micros>(per_second)) return out_of_range;
  return within_range(seconds * static_cast<Micros>(per_second) + static_cast<Micros>(fraction));
}

struct Format {
  const char* pattern;
  bool seconds;         // a fraction may follow
  bool date_and_time;   // an ISO offset may follow (beyond systemd)
  int fields_set_to_0;  // 0, or the seconds (1), or the whole time of day (3)
};
// systemd's forms in its order, read by strptime as systemd reads them (one-digit fields, a tab
// or no space between date and time, a second of 60 or 61 and a 31st of February carried into
// what follows), and the ISO forms with a T. What a form leaves out is today's, where the clock
// is (or in UTC).
constexpr std::array<Format, 11> formats{{
    {"%y-%m-%d %H:%M:%S", true, true, 0},
    {"%Y-%m-%d %H:%M:%S", true, true, 0},
    {"%Y-%m-%dT%H:%M:%S", true, true, 0},
    {"%b %d %H:%M:%S", true, false, 0},
    {"%y-%m-%d %H:%M", false, true, 1},
    {"%Y-%m-%d %H:%M", false, true, 1},
    {"%Y-%m-%dT%H:%M", false, true, 1},
    {"%y-%m-%d", false, false, 3},
    {"%Y-%m-%d", false, false, 3},
    {"%H:%M:%S", true, false, 0},
    {"%H:%M", false, false, 1},
}};

constexpr std::array<std::pair<std::string_view, int>, 14> day_names{{
    {"Sunday", 0},
    {"Sun", 0},
    {"Monday", 1},
    {"Mon", 1},
    {"Tuesday", 2},
    {"Tue", 2},
    {"Wednesday", 3},
    {"Wed", 3},
    {"Thursday", 4},
    {"Thu", 4},
    {"Friday", 5},
    {"Fri", 5},
    {"Saturday", 6},
    {"Sat", 6},
}};

// The local zone's abbreviations in use around `now`, each with whether it is summer time.
// Asked of the zone at fixed instants rather than read from `tzname`, which glibc changes with
// every local time converted: the same text would otherwise read differently on a second try.
std::vector<std::pair<std::string, int>> local_abbreviations(Micros now) {
  constexpr std::int64_t half_year = 183 * 86400;
  const std::int64_t at = floor_div(now, static_cast<Micros>(per_second));
  std::vector<std::pair<std::string, int>> found;
  for (const std::int64_t seconds : {at, at + half_year, at - half_year}) {
    const auto fields = local_fields(seconds);
    if (!fields || fields->tm_zone == nullptr || fields->tm_isdst < 0) continue;
    std::pair<std::string, int> entry{fields->tm_zone, fields->tm_isdst > 0 ? 1 : 0};
    if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(entry);
  }
  return found;
}

// The text read where TZ says. `zone_named`: a zone name was cut off the end, which allows only
// the calendar forms.
TimeRead read_in_zone(std::string text, Micros now, bool zone_named) {
  tzset();
  if (!zone_named && !text.empty()) {
    if (text.front() == '@') {
      const Span span = read_span(text.substr(1));
      if (span.problem != TimeProblem::none) return {0, span.problem};
      return span.micros > static_cast<Usec>(latest_time)
                 ? out_of_range
                 : TimeRead{static_cast<Micros>(span.micros), TimeProblem::none};
    }
    if (text == "now") return within_range(now);
    if (text.front() == '+') return shifted(now, read_span(text.substr(1)), true);
    if (text.front() == '-') return shifted(now, read_span(text.substr(1)), false);
    if (text.ends_with(" ago")) {
      return shifted(now, read_span(text.substr(0, text.size() - 4)), false);
    }
    if (text.ends_with(" left")) {
      return shifted(now, read_span(text.substr(0, text.size() - 5)), true);
    }
  }

  // A zone word last: UTC in any case, or either of the local zone's abbreviations ("IST";
  // "CET" or "CEST", which also says whether summer time is meant).
  bool utc = false;
  int summer_time = -1;
  if (!zone_named) {
    if (ends_with_no_case(text, " UTC")) {
      utc = true;
      text.resize(text.size() - 4);
    } else {
      for (const auto& [abbreviation, summer] : local_abbreviations(now)) {
        const std::size_t length = abbreviation.size();
        if (length == 0 || text.size() <= length || text[text.size() - length - 1] != ' ' ||
            !ends_with_no_case(text, abbreviation)) {
          continue;
        }
        summer_time = summer;
        text.resize(text.size() - length - 1);
        break;
      }
    }
  }
  const bool zone_given = zone_named || utc || summer_time >= 0;

  const std::int64_t now_seconds = floor_div(now, static_cast<Micros>(per_second));
  std::tm today{};
  if (utc) {
    today = utc_fields(now_seconds);
  } else {
    const auto local = local_fields(now_seconds);
    if (!local) return out_of_range;
    today = *local;
  }
  today.tm_isdst = summer_time;

  if (text == "today" || text == "yesterday" || text == "tomorrow") {
    today.tm_mday += text == "yesterday" ? -1 : text == "tomorrow" ? 1 : 0;
    today.tm_hour = today.tm_min = today.tm_sec = 0;
    return instant_of(today, 0, utc, std::nullopt);
  }

  const char* p = text.c_str();
  int weekday = -1;
  for (const auto& [name, number] : day_names) {
    if (strncasecmp(p, name.data(), name.size()) == 0 && p[name.size()] == ' ') {
      weekday = number;
      p += name.size() + 1;
      break;
    }
  }

  for (const Format& format : formats) {
    std::tm fields = today;
    const char* rest = strptime(p, format.pattern, &fields);
    if (rest == nullptr) continue;
    Usec fraction = 0;
    const bool has_fraction = format.seconds && *rest == '.';
    if (has_fraction) {
      ++rest;
      const auto taken = take_fraction(rest);
      if (!taken) return unreadable;
      fraction = *taken;
    }
    std::optional<std::int64_t> offset;
    if (*rest != '\0') {
      offset = format.date_and_time ? read_offset(rest) : std::nullopt;
      if (!offset && has_fraction) return unreadable;
      if (!offset) continue;
      if (zone_given) return unreadable;  // two zones: which one was meant cannot be told
    }
    if (format.fields_set_to_0 >= 1) fields.tm_sec = 0;
    if (format.fields_set_to_0 >= 3) fields.tm_min = fields.tm_hour = 0;
    if (weekday >= 0 && fields.tm_wday != weekday) return unreadable;
    return instant_of(fields, fraction, utc, offset);
  }
  return unreadable;
}

// A name the zone database holds, as systemd checks one: plain characters, a file that begins as
// a zone file does.
bool zone_file(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  bool after_slash = false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
                       c == '-' || c == '_' || c == '+' || c == '/';
    if (!plain || (c == '/' && after_slash)) return false;
    after_slash = c == '/';
  }
  if (after_slash) return false;
  const char* base = std::getenv("TZDIR");
  const std::string path = std::string(base != nullptr ? base : "/usr/share/zoneinfo") + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  std::array<char, 4> magic{};
  const bool zone = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    read(fd, magic.data(), magic.size()) == static_cast<ssize_t>(magic.size()) &&
                    std::memcmp(magic.data(), "TZif", magic.size()) == 0;
  close(fd);
  return zone;
}

// Runs `work` with TZ set to the zone named, then puts TZ back as it was.
template <typename Work>
TimeRead in_named_zone(const std::string& zone, Work work) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", (":" + zone).c_str(), 1);
  tzset();
  const TimeRead result = work();
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return result;
}

}  // namespace

TimeRead read_time(std::string_view text, Micros now) {
  if (text.find('\0') != std::string_view::npos) return unreadable;
  const std::string whole(text);
  // A zone's name last ("... Europe/Berlin"): the rest is read in that zone. Also a name that
  // looks like an abbreviation ("... CET"): tzdata's CET, EET, WET and MET have summer time, and
  // the zone says when, as systemd reads them.
  const std::size_t last_space = whole.rfind(' ');
  if (last_space != std::string::npos && !ends_with_no_case(whole, " UTC")) {
    const std::string zone = whole.substr(last_space + 1);
    if (zone_file(zone)) {
      return in_named_zone(zone,
                           [&] { return read_in_zone(whole.substr(0, last_space), now, true); });
    }
  }
  return read_in_zone(whole, now, false);
}

}  // namespace taplog
