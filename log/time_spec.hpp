// The times --since and --until take, as journalctl reads them: "2026-12-15 03:00", "03:00:30.5",
// "yesterday", "today UTC", "-15min", "2h ago", "@1797300000", "2026-12-15T03:00:00+05:30".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace taplog {

// Microseconds since the Unix epoch, UTC.
using Micros = std::int64_t;

// `text` as a point in time; `now` for the relative forms. A date and time without a zone is in
// local time (TZ). Nothing if it cannot be read.
std::optional<Micros> parse_time(std::string_view text, Micros now);

// A span such as "2h 30min", "55s500ms", "1.5d" or "90" (seconds); nothing if it cannot be read.
std::optional<Micros> parse_span(std::string_view text);

}  // namespace taplog
