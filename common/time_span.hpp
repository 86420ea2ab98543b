// A span of time as systemd.time(7) writes one: "2h 30min", "55s500ms", "1.5d", "30d", "90"
// (seconds), "infinity". tapline-log's relative times and tapline-writer's --max-age read it.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace tapline {

enum class SpanProblem { none, unreadable, out_of_range };

// Microseconds, as systemd counts a span; infinity is the largest value.
struct TimeSpan {
  std::uint64_t micros = 0;
  SpanProblem problem = SpanProblem::none;
};
constexpr std::uint64_t span_infinity = std::numeric_limits<std::uint64_t>::max();

// Numbers each followed by an optional unit, summed without rounding, exactly as systemd sums
// them; a month and a year as it defines them.
TimeSpan read_span(std::string_view text);

}  // namespace tapline
