// The times --since and --until take, read as systemd reads a timestamp (systemd.time(7)), so
// that what journalctl takes means the same instant here, in every zone: "2026-12-15 03:00",
// "3:00", "Tue 2026-12-15 03:00:30.5 UTC", "Dec 15 03:00:00", "yesterday", "-15min",
// "2h ago", "@1797300000", "2026-12-15 03:00 IST" (the local zone's abbreviation).
// Beyond systemd: the ISO form that -t writes ("2026-12-15T03:00:00.250+05:30", "...Z": a T
// between date and time, an offset after the time), and a zone by name ("... Europe/Berlin").
#pragma once

#include <cstdint>
#include <string_view>

namespace taplog {

// Microseconds since the Unix epoch, UTC.
using Micros = std::int64_t;

// The times taken lie from the epoch to 9999-12-30 23:59:59 UTC, as systemd's: anything
// before or after is refused, never brought into range.
constexpr Micros latest_time = 253402214399LL * 1'000'000;

enum class TimeProblem { none, unreadable, out_of_range };

struct TimeRead {
  Micros time = 0;
  TimeProblem problem = TimeProblem::unreadable;
};

// `text` as a point in time; `now` for the relative forms and for today's date. A date and time
// without a zone are in local time (TZ).
TimeRead read_time(std::string_view text, Micros now);

}  // namespace taplog
