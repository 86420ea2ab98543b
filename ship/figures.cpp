/*
 * Renders the shipper's figures as metrics text and publishes them to a file at intervals.
 * figures_text begins with the number of streams, then goes through all streams once for each
 * family, as the text format wants a family's samples together. MetricsFile::update decides
 * whether a write is due before it asks the shipper for anything, because working out the backlogs
 * lists folders and may open parts.
 */
#include "figures.hpp"

#include <cstdint>

namespace ship {
namespace {

// Often enough for a scrape a minute and an alert within minutes; rare enough that looking at
// every stream's folder costs nothing to speak of.
constexpr double update_interval = 2;

}  // namespace

std::string figures_text(const std::string& host, const std::vector<StreamFigures>& streams,
                         metrics::WallClock& clock) {
  std::string text;
  metrics::add_family_and_sample(text, "tapline_ship_streams", "gauge", "Streams shipped.",
                                 metrics::label_set({{"host", host}}),
                                 std::uint64_t{streams.size()});
  // A family's samples together, one a stream; a family without any is left out.
  const auto family = [&](const char* name, const char* type, const char* help, auto value) {
    std::string samples;
    for (const StreamFigures& stream : streams) {
      // `value` gives an optional: an empty one leaves out this stream's sample, while the other
      // streams keep theirs.
      if (const auto sample = value(stream)) {
        metrics::add_sample(samples, name,
                            metrics::label_set({{"host", host}, {"stream", stream.instance}}),
                            *sample);
      }
    }
    // Samples are gathered apart from `text`, so the family's heading is written only once there
    // is something to put under it.
    if (samples.empty()) return;
    metrics::add_family(text, name, type, help);
    text += samples;
  };
  using Count = std::optional<std::uint64_t>;
  family("tapline_ship_bytes_sent_total", "counter",
         "Bytes of the stream sent, counted again when sent again.",
         [](const StreamFigures& s) { return Count(s.counts.bytes_sent); });
  family("tapline_ship_bytes_confirmed_total", "counter",
         "Bytes of the stream the collector confirmed durable.",
         [](const StreamFigures& s) { return Count(s.counts.confirmed); });
  family("tapline_ship_backlog_bytes", "gauge",
         "Bytes in the stream's log folder after what the collector confirmed.",
         [](const StreamFigures& s) { return Count(s.backlog); });
  family("tapline_ship_messages_total", "counter", "Messages sent to the broker.",
         [](const StreamFigures& s) { return Count(s.counts.messages); });
  family("tapline_ship_resends_total", "counter",
         "Times the stream was sent again from its confirmed position: no confirmation in time, "
         "the broker's session lost, or a message the collector refused.",
         [](const StreamFigures& s) { return Count(s.counts.resends); });
  family("tapline_ship_refused_total", "counter",
         "Messages the collector refused because one before them was lost on the way, as its "
         "acknowledgements tell.",
         [](const StreamFigures& s) { return Count(s.counts.refused); });
  family("tapline_ship_gaps_total", "counter",
         "Gaps sent: bytes retention or damage took on the gateway before they were confirmed.",
         [](const StreamFigures& s) { return Count(s.counts.gaps); });
  // No sample before the first confirmation.
  family("tapline_ship_last_confirmation_timestamp_seconds", "gauge",
         "Unix time the collector last confirmed more of the stream.",
         [&](const StreamFigures& s) -> std::optional<double> {
           if (s.confirmed_at < 0) return std::nullopt;
           // confirmed_at is on the monotonic clock, as is the `now` given to the shipper, so it
           // has to be turned into Unix time here.
           return clock.unix_time(s.confirmed_at);
         });
  return text;
}

MetricsFile::MetricsFile(const std::string& path) {
  // With an empty path target_ stays unset, and update then returns at once, even for a final
  // write.
  if (!path.empty()) target_ = metrics::Target{.path = path, .program = "tapline-ship"};
}

void MetricsFile::update(Shipper& shipper, const std::string& host, double now, bool final) {
  // `final` overrides the interval but not a missing target. next_ starts at 0, so the first call
  // writes.
  if (!target_ || (!final && now < next_)) return;
  // Counted from now, not from the time that was due, so a late turn is not followed by a burst of
  // writes to catch up.
  next_ = now + update_interval;
  metrics::publish(*target_, figures_text(host, shipper.figures(now), clock_));
}

}  // namespace ship
