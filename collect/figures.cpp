/*
 * Turns the collector's counts into metrics text and publishes it to a file at intervals. The main
 * loop calls update() every turn; most turns return early, and a due one builds the whole text
 * afresh from the collector's current counts. The acknowledgement time arrives separately, through
 * acknowledged(), and stays monotonic until the text is built.
 */
#include "figures.hpp"

#include <cstdint>
#include <utility>

namespace collect {
namespace {

// Often enough for a scrape a minute and an alert within minutes.
constexpr double update_interval = 2;

}  // namespace

std::string figures_text(const std::string& root, const Counts& counts, std::size_t streams,
                         double acknowledged_at, metrics::WallClock& clock) {
  const std::string labels = metrics::label_set({{"root", root}});
  std::string text;
  // `value` is generic so that integer counts and the timestamp each pass on in their own type.
  const auto add = [&](const char* name, const char* type, const char* help, auto value) {
    metrics::add_family_and_sample(text, name, type, help, labels, value);
  };
  add("tapline_collect_bytes_written_total", "counter", "Bytes of the streams written.",
      counts.bytes);
  add("tapline_collect_messages_total", "counter", "Messages taken into a stream's folder.",
      counts.messages);
  add("tapline_collect_duplicates_dropped_total", "counter",
      "Messages for bytes already held (sent again): dropped.", counts.duplicates);
  add("tapline_collect_holes_refused_total", "counter",
      "Messages refused because one before them was lost on the way; the shipper sends again.",
      counts.holes);
  add("tapline_collect_gaps_total", "counter",
      "Gaps taken: bytes a gateway lost before they were shipped.", counts.gaps);
  add("tapline_collect_refused_total", "counter",
      "Messages refused: topics and payloads that are not the fleet's, a second machine under "
      "one host name, folders that cannot be opened or are another's.",
      counts.refused);
  add("tapline_collect_syncs_total", "counter", "Syncs of files and folders.", counts.syncs);
  add("tapline_collect_streams", "gauge", "Streams written into since the start.",
      std::uint64_t{streams});
  // The start value of -1 leaves this family out altogether, so a reader sees no figure instead of
  // a false time.
  if (acknowledged_at >= 0) {
    add("tapline_collect_last_acknowledgement_timestamp_seconds", "gauge",
        "Unix time an acknowledgement last went out to the broker.",
        clock.unix_time(acknowledged_at));
  }
  return text;
}

MetricsFile::MetricsFile(const std::string& path, std::string root) : root_(std::move(root)) {
  if (!path.empty()) target_ = metrics::Target{.path = path, .program = "tapline-collect"};
}

void MetricsFile::update(const Collector& collector, double now, bool final) {
  // Without a target even a final update does nothing; with one, `final` overrides only the wait.
  if (!target_ || (!final && now < next_)) return;
  // Counted from this call, not from the last due time, so a late turn causes no burst: an update
  // at 10.0 makes the next due at 12.0, and if that comes at 15.3, the one after is due at 17.3.
  next_ = now + update_interval;
  metrics::publish(*target_, figures_text(root_, collector.counts(), collector.streams(),
                                          acknowledged_at_, clock_));
}

}  // namespace collect
