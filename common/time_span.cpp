#include "time_span.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tapline {
namespace {

using Usec = std::uint64_t;
constexpr Usec per_second = 1'000'000;
constexpr Usec per_minute = 60 * per_second;
constexpr Usec per_hour = 60 * per_minute;
constexpr Usec per_day = 24 * per_hour;
constexpr const char* whitespace = " \t\n\r";
constexpr const char* digits = "0123456789";

struct Unit {
  std::string_view suffix;
  Usec micros;  // cppcheck-suppress unusedStructMember ; read in take_unit
};
// systemd.time(7)'s units, a month and a year as it defines them. The first that begins the text
// is taken, so each longer name comes before its prefixes: "5ms" is 5 milliseconds, "5min" five
// minutes, "5mins" no span at all.
constexpr std::array units{
    Unit{"seconds", per_second},
    Unit{"second", per_second},
    Unit{"sec", per_second},
    Unit{"s", per_second},
    Unit{"minutes", per_minute},
    Unit{"minute", per_minute},
    Unit{"min", per_minute},
    Unit{"months", 2629800 * per_second},
    Unit{"month", 2629800 * per_second},
    Unit{"M", 2629800 * per_second},
    Unit{"msec", 1000},
    Unit{"ms", 1000},
    Unit{"m", per_minute},
    Unit{"hours", per_hour},
    Unit{"hour", per_hour},
    Unit{"hr", per_hour},
    Unit{"h", per_hour},
    Unit{"days", per_day},
    Unit{"day", per_day},
    Unit{"d", per_day},
    Unit{"weeks", 7 * per_day},
    Unit{"week", 7 * per_day},
    Unit{"w", 7 * per_day},
    Unit{"years", 31557600 * per_second},
    Unit{"year", 31557600 * per_second},
    Unit{"y", 31557600 * per_second},
    Unit{"usec", 1},
    Unit{"us", 1},
    Unit{"\xCE\xBCs", 1},  // Greek mu
    Unit{"\xC2\xB5s", 1},  // micro sign
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool begins(const char* text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// The unit at `text` (its multiplier into `micros`) and what follows it; `text` itself if none.
const char* take_unit(const char* text, Usec& micros) {
  const auto* unit = std::find_if(units.begin(), units.end(),
                                  [text](const Unit& u) { return begins(text, u.suffix); });
  if (unit == units.end()) return text;
  micros = unit->micros;
  return text + unit->suffix.size();
}

constexpr TimeSpan bad_span{0, SpanProblem::unreadable};
constexpr TimeSpan huge_span{0, SpanProblem::out_of_range};

}  // namespace

// "2h 30min", "55s500ms", "1.5d", ".5h", "90" (seconds), "infinity": numbers each followed by an
// optional unit, summed without rounding, exactly as systemd sums them.
TimeSpan read_span(std::string_view text) {
  const std::string whole(text);  // strtoll reads up to a NUL
  const char* p = whole.c_str() + std::strspn(whole.c_str(), whitespace);
  if (begins(p, "infinity")) {
    p += std::strlen("infinity");
    p += std::strspn(p, whitespace);
    return *p == '\0' ? TimeSpan{span_infinity} : bad_span;
  }
  Usec total = 0;
  bool something = false;
  for (;;) {
    p += std::strspn(p, whitespace);
    if (*p == '\0') return something ? TimeSpan{total} : bad_span;
    if (*p == '-') return bad_span;
    errno = 0;
    char* number_end = nullptr;
    const long long number = std::strtoll(p, &number_end, 10);
    if (errno == ERANGE) return huge_span;
    if (number < 0) return bad_span;
    if (*number_end == '.') {
      p = number_end + 1;
      p += std::strspn(p, digits);
    } else if (number_end == p) {
      return bad_span;
    } else {
      p = number_end;
    }
    Usec multiplier = per_second;
    const char* after_unit = take_unit(p + std::strspn(p, whitespace), multiplier);
    // "12.34.56" is no span; "12.34 .56" and "12.34s.56" are.
    if (after_unit == p && *after_unit != '\0') return bad_span;
    p = after_unit;
    if (static_cast<Usec>(number) >= span_infinity / multiplier) return huge_span;
    Usec part = static_cast<Usec>(number) * multiplier;
    if (part >= span_infinity - total) return huge_span;
    total += part;
    something = true;
    if (*number_end == '.') {
      const char* digit = number_end + 1;
      for (Usec scale = multiplier / 10; is_digit(*digit); ++digit, scale /= 10) {
        part = static_cast<Usec>(*digit - '0') * scale;
        if (part >= span_infinity - total) return huge_span;
        total += part;
      }
      if (digit == number_end + 1) return bad_span;  // "3.", "3.s"
    }
  }
}

}  // namespace tapline
