#include "port_metrics.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "metrics.hpp"
#include "posix_basics.hpp"

namespace tapline {
namespace {

// Often enough that the file is never more than 5 s old even when a turn waits out a
// controller that does not answer (1.5 s) behind another tapline doing the same.
constexpr double update_interval = 1.0;

// One file per process, named once by its environment.
struct Kept {
  std::optional<metrics::Target> target = metrics::target_from_environment("tapline");
  double next_update = 0;  // CLOCK_MONOTONIC seconds
};

Kept& kept() {
  static Kept state;
  return state;
}

}  // namespace

std::string port_metrics_text(const LineName& line, const Stats& stats, double monotonic_now,
                              double unix_now) {
  const std::string port = std::to_string(line.port);
  const std::string labels = metrics::label_set({{"device", line.device}, {"port", port}});
  std::string text;
  const auto counter = [&](const char* name, const char* help, std::uint64_t value) {
    metrics::add_family_and_sample(text, name, "counter", help, labels, value);
  };
  counter("tapline_bytes_written_total", "Bytes written to the output, flushed.",
          stats.bytes_written);
  counter("tapline_passes_total", "Polls of the controller: a count read, and its data read.",
          stats.passes);
  metrics::add_family(
      text, "tapline_failed_reads_total", "counter",
      line.via_gateway ? "Reads that failed: no reply in time, a damaged or unexpected reply, "
                         "or the gateway's exception 0x0B or 0x0A (the controller not reached)."
                       : "Reads that failed: no reply in time, or a damaged or unexpected reply.");
  std::vector<std::pair<const char*, std::uint64_t>> reasons{{"no_reply", stats.no_reply},
                                                             {"bad_reply", stats.bad_reply}};
  if (line.via_gateway) reasons.emplace_back("gateway_exception", stats.gateway_exception);
  for (const auto& [reason, count] : reasons) {
    metrics::add_sample(
        text, "tapline_failed_reads_total",
        metrics::label_set({{"device", line.device}, {"port", port}, {"reason", reason}}), count);
  }
  counter("tapline_line_reopens_total", "Times the line was lost and opened again.",
          stats.reopened);
  if (stats.last_good_reply >= 0) {
    // Kept on the monotonic clock, which wall clock steps do not disturb; shown in Unix time,
    // to the millisecond.
    const double unix_time = unix_now - (monotonic_now - stats.last_good_reply);
    metrics::add_family_and_sample(
        text, "tapline_last_good_reply_timestamp_seconds", "gauge",
        "Unix time of the last good reply from the controller.", labels,
        static_cast<double>(static_cast<std::int64_t>(unix_time * 1000)) / 1000);
  }
  metrics::add_family_and_sample(text, "tapline_controller_answering", "gauge",
                                 "1 if the latest read got a good reply, else 0.", labels,
                                 std::uint64_t{stats.answering ? 1U : 0U});
  if (line.via_gateway) {
    // With tapline_controller_answering: the gateway answering for a controller that does not
    // points at the bus, the gateway silent at the network.
    metrics::add_family_and_sample(text, "tapline_gateway_answering", "gauge",
                                   "1 if the gateway answered the latest read in any way, else 0.",
                                   labels, std::uint64_t{stats.gateway_answering ? 1U : 0U});
  }
  metrics::add_family_and_sample(text, "tapline_output_blocked_seconds_total", "counter",
                                 "Seconds spent waiting for the output to take bytes.", labels,
                                 stats.output_blocked);
  return text;
}

void update_metrics(const LineName& line, const Stats& stats, Update when) {
  Kept& state = kept();
  if (!state.target) return;
  const double now = seconds_on(CLOCK_MONOTONIC);
  if (when == Update::when_due && now < state.next_update) return;
  state.next_update = now + update_interval;
  metrics::publish(*state.target, port_metrics_text(line, stats, now, seconds_on(CLOCK_REALTIME)));
}

double clock_for_metrics() {
  return kept().target ? seconds_on(CLOCK_MONOTONIC) : 0;
}

}  // namespace tapline
