#include "time_spec.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace taplog {
namespace {

constexpr Micros second = 1'000'000;
constexpr Micros day = 86400 * second;
// Far enough for any log (about 290 000 years either way would overflow): beyond it, refused.
constexpr double limit = 1e16 * 1e3;

struct Unit {
  std::string_view name;
  double micros;  // cppcheck-suppress unusedStructMember ; read through find_if
};
// systemd.time(7)'s units; a month and a year as it defines them.
constexpr std::array units{
    Unit{"usec", 1},          Unit{"us", 1},         Unit{"\xC2\xB5s", 1},
    Unit{"msec", 1e3},        Unit{"ms", 1e3},       Unit{"seconds", 1e6},
    Unit{"second", 1e6},      Unit{"sec", 1e6},      Unit{"s", 1e6},
    Unit{"minutes", 60e6},    Unit{"minute", 60e6},  Unit{"min", 60e6},
    Unit{"m", 60e6},          Unit{"hours", 3600e6}, Unit{"hour", 3600e6},
    Unit{"hr", 3600e6},       Unit{"h", 3600e6},     Unit{"days", 86400e6},
    Unit{"day", 86400e6},     Unit{"d", 86400e6},    Unit{"weeks", 604800e6},
    Unit{"week", 604800e6},   Unit{"w", 604800e6},   Unit{"months", 2629800e6},
    Unit{"month", 2629800e6}, Unit{"M", 2629800e6},  Unit{"years", 31557600e6},
    Unit{"year", 31557600e6}, Unit{"y", 31557600e6},
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    text = trim(text);
    if (text.empty()) return out;
    const std::size_t end = std::min(text.find(' '), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// Exactly `width` digits at the front of text, taken off it.
std::optional<int> take_digits(std::string_view& text, std::size_t width) {
  if (text.size() < width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return value;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// A calendar date and a time of day, as written.
struct Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  Micros fraction = 0;  // microseconds
};

// Where the fields are to be read: local time, UTC, a fixed offset, or a named zone.
struct Zone {
  enum class Kind { local, utc, offset, named } kind = Kind::local;
  Micros offset = 0;  // east of UTC
  std::string name;
};

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days.at(static_cast<std::size_t>(month - 1));
}

// "2026-12-15" or "26-12-15" (1970 to 2069, as systemd reads two digits).
bool parse_date(std::string_view text, Fields& f) {
  std::optional<int> year;
  if (text.size() == 10) {
    year = take_digits(text, 4);
  } else if (text.size() == 8) {
    year = take_digits(text, 2);
    if (year) *year += *year < 70 ? 2000 : 1900;
  }
  if (!year || !take(text, '-')) return false;
  const auto month = take_digits(text, 2);
  if (!month || !take(text, '-')) return false;
  const auto day_of_month = take_digits(text, 2);
  if (!day_of_month || !text.empty()) return false;
  if (*month < 1 || *month > 12 || *day_of_month < 1 ||
      *day_of_month > days_in_month(*year, *month)) {
    return false;
  }
  f.year = *year;
  f.month = *month;
  f.day = *day_of_month;
  return true;
}

// "+05:30", "-0800", "Z" after a time of day.
bool parse_offset(std::string_view text, Zone& zone) {
  if (text == "Z") {
    zone.kind = Zone::Kind::utc;
    return true;
  }
  if (!text.starts_with('+') && !text.starts_with('-')) return false;
  const Micros sign = text.starts_with('-') ? -1 : 1;
  text.remove_prefix(1);
  const auto hours = take_digits(text, 2);
  take(text, ':');
  const auto minutes = take_digits(text, 2);
  if (!hours || !minutes || !text.empty() || *hours > 23 || *minutes > 59) return false;
  zone.kind = Zone::Kind::offset;
  zone.offset = sign * (*hours * 3600 + *minutes * 60) * second;
  return true;
}

// "03:00", "03:00:30", "03:00:30.25", each optionally followed by an offset.
bool parse_clock(std::string_view text, Fields& f, Zone& zone) {
  const auto hour = take_digits(text, 2);
  if (!hour || !take(text, ':')) return false;
  const auto minute = take_digits(text, 2);
  if (!minute || *hour > 23 || *minute > 59) return false;
  f.hour = *hour;
  f.minute = *minute;
  f.second = 0;
  f.fraction = 0;
  if (take(text, ':')) {
    const auto sec = take_digits(text, 2);
    if (!sec || *sec > 59) return false;
    f.second = *sec;
    if (take(text, '.')) {
      Micros scale = second / 10;
      std::size_t count = 0;
      while (!text.empty() && is_digit(text.front())) {
        f.fraction += (text.front() - '0') * scale;
        scale /= 10;
        text.remove_prefix(1);
        ++count;
      }
      if (count == 0) return false;
    }
  }
  return text.empty() || parse_offset(text, zone);
}

// An IANA zone name that the system's database holds.
bool known_zone(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  const bool plausible = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
           c == '+';
  });
  if (!plausible || !std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  const char* base = std::getenv("TZDIR");
  const std::string path =
      std::string(base != nullptr ? base : "/usr/share/zoneinfo") + "/" + std::string(name);
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Runs `work` with TZ set to the zone (or as it is, for local time), then puts TZ back.
template <typename Work>
auto in_zone(const Zone& zone, Work work) {
  if (zone.kind != Zone::Kind::named) return work();
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", zone.name.c_str(), 1);
  tzset();
  auto result = work();
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return result;
}

std::time_t seconds_of(Micros t) {
  return static_cast<std::time_t>(t >= 0 ? t / second : -((-t + second - 1) / second));
}

// The calendar date at `t` where the zone is.
Fields date_at(Micros t, const Zone& zone) {
  const std::time_t s = seconds_of(t + (zone.kind == Zone::Kind::offset ? zone.offset : 0));
  std::tm parts{};
  if (zone.kind == Zone::Kind::utc || zone.kind == Zone::Kind::offset) {
    gmtime_r(&s, &parts);
  } else {
    in_zone(zone, [&] { return localtime_r(&s, &parts); });
  }
  Fields f;
  f.year = parts.tm_year + 1900;
  f.month = parts.tm_mon + 1;
  f.day = parts.tm_mday;
  return f;
}

std::optional<Micros> to_micros(const Fields& f, const Zone& zone) {
  std::tm parts{};
  parts.tm_year = f.year - 1900;
  parts.tm_mon = f.month - 1;
  parts.tm_mday = f.day;
  parts.tm_hour = f.hour;
  parts.tm_min = f.minute;
  parts.tm_sec = f.second;
  parts.tm_isdst = -1;
  std::time_t s = 0;
  if (zone.kind == Zone::Kind::utc || zone.kind == Zone::Kind::offset) {
    s = timegm(&parts);
  } else {
    // mktime's -1 is also one second before 1970: tm_wday, untouched on failure, tells them apart.
    parts.tm_wday = -1;
    s = in_zone(zone, [&] { return mktime(&parts); });
    if (parts.tm_wday == -1) return std::nullopt;
  }
  Micros t = static_cast<Micros>(s) * second + f.fraction;
  if (zone.kind == Zone::Kind::offset) t -= zone.offset;
  return t;
}

constexpr std::array<std::string_view, 7> weekdays{"sunday",   "monday", "tuesday", "wednesday",
                                                   "thursday", "friday", "saturday"};

// "Fri" or "friday", any case: the day of the week, 0 for Sunday.
std::optional<int> weekday(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < weekdays.size(); ++i) {
    if (lower == weekdays.at(i) || lower == weekdays.at(i).substr(0, 3)) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

int weekday_of(const Fields& f) {
  std::tm parts{};
  parts.tm_year = f.year - 1900;
  parts.tm_mon = f.month - 1;
  parts.tm_mday = f.day;
  parts.tm_hour = 12;
  timegm(&parts);
  return parts.tm_wday;
}

std::optional<Micros> parse_absolute(std::string_view text, Micros now) {
  std::vector<std::string_view> parts = words(text);
  if (parts.empty()) return std::nullopt;
  Zone zone;
  if (parts.size() > 1 && parts.back() == "UTC") {
    zone.kind = Zone::Kind::utc;
    parts.pop_back();
  } else if (parts.size() > 1 && known_zone(parts.back())) {
    zone.kind = Zone::Kind::named;
    zone.name = parts.back();
    parts.pop_back();
  }
  if (parts.size() == 1) {
    const std::string_view word = parts.front();
    const Micros shift = word == "today"       ? 0
                         : word == "yesterday" ? -day
                         : word == "tomorrow"  ? day
                                               : 1;
    if (shift != 1) {
      Fields f = date_at(now, zone);
      const auto midnight = to_micros(f, zone);
      if (!midnight) return std::nullopt;
      // A day later or earlier by the calendar, not by 24 hours: a change to or from summer
      // time lies between.
      f = date_at(*midnight + shift + day / 2, zone);
      return to_micros(f, zone);
    }
  }
  std::optional<int> wanted_weekday;
  if (parts.size() > 1) {
    wanted_weekday = weekday(parts.front());
    if (wanted_weekday) parts.erase(parts.begin());
  }
  // "DATE TIME", "DATETTIME", "DATE" or "TIME".
  if (parts.size() == 1 && parts.front().size() > 10 && parts.front()[10] == 'T') {
    const std::string_view both = parts.front();
    parts = {both.substr(0, 10), both.substr(11)};
  }
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  Fields f;
  const Zone given = zone;
  if (parts.size() == 2) {
    if (!parse_date(parts[0], f) || !parse_clock(parts[1], f, zone)) return std::nullopt;
  } else if (parse_date(parts[0], f)) {
    // midnight
  } else {
    if (!parse_clock(parts[0], f, zone)) return std::nullopt;
    const Fields today = date_at(now, zone);
    f.year = today.year;
    f.month = today.month;
    f.day = today.day;
  }
  // A zone word and an offset too: which one was meant cannot be told.
  if (given.kind != Zone::Kind::local && zone.kind != given.kind) return std::nullopt;
  if (wanted_weekday && weekday_of(f) != *wanted_weekday) return std::nullopt;
  return to_micros(f, zone);
}

}  // namespace

std::optional<Micros> parse_span(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && (is_digit(text[digits]) || text[digits] == '.')) ++digits;
    const std::string number(text.substr(0, digits));
    if (number.empty() || number.front() == '.' || number.back() == '.' ||
        std::count(number.begin(), number.end(), '.') > 1) {
      return std::nullopt;
    }
    text.remove_prefix(digits);
    text = trim(text);
    std::size_t letters = 0;
    while (letters < text.size() && !is_digit(text[letters]) && text[letters] != ' ') ++letters;
    const std::string_view unit_name = text.substr(0, letters);
    double unit = second;  // a number without a unit: seconds
    if (!unit_name.empty()) {
      const auto* found = std::find_if(units.begin(), units.end(),
                                       [&](const Unit& u) { return u.name == unit_name; });
      if (found == units.end()) return std::nullopt;
      unit = found->micros;
    }
    text.remove_prefix(letters);
    text = trim(text);
    total += std::strtod(number.c_str(), nullptr) * unit;
    if (total > limit) return std::nullopt;
  }
  return static_cast<Micros>(std::llround(total));
}

std::optional<Micros> parse_time(std::string_view text, Micros now) {
  text = trim(text);
  if (text == "now") return now;
  if (text.starts_with('+') || text.starts_with('-')) {
    const auto span = parse_span(text.substr(1));
    if (!span) return std::nullopt;
    return text.front() == '+' ? now + *span : now - *span;
  }
  if (text.ends_with(" ago") || text.ends_with(" left")) {
    const bool ago = text.ends_with(" ago");
    const auto span = parse_span(text.substr(0, text.size() - (ago ? 4 : 5)));
    if (!span) return std::nullopt;
    return ago ? now - *span : now + *span;
  }
  if (text.starts_with('@')) return parse_span(text.substr(1));
  return parse_absolute(text, now);
}

}  // namespace taplog
