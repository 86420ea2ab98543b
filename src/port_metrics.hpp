// tapline's figures in the file that TAPLINE_METRICS names, for node_exporter's textfile
// collector: the status line's figures, kept up to date without anyone asking.
#pragma once

#include <string>

#include "status.hpp"

namespace tapline {

// The figures in the Prometheus text format. monotonic_now is CLOCK_MONOTONIC seconds, the clock
// of Stats; unix_now is the wall clock, in which the last good reply is published.
std::string port_metrics_text(const LineName& line, const Stats& stats, double monotonic_now,
                              double unix_now);

enum class Update { when_due, now };

// Rewrites the file if TAPLINE_METRICS is set: at the first call, then when a second has passed
// since the last write (Update::when_due), or at once (Update::now, at the end). Call it between
// turns: writing a file must not hold up the line.
void update_metrics(const LineName& line, const Stats& stats, Update when);

// CLOCK_MONOTONIC seconds while metrics are kept; 0 otherwise, without reading the clock, so that
// timing the output costs nothing when nobody reads the figures.
double clock_for_metrics();

}  // namespace tapline
