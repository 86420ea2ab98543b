// tapline-collect's figures in the metrics file that --metrics names, for node_exporter's
// textfile collector: what was taken and written, what was dropped or refused, and when an
// acknowledgement last went out.
#pragma once

#include <optional>
#include <string>

#include "collector.hpp"
#include "metrics.hpp"

namespace collect {

// The file's text. `acknowledged_at` is monotonic, below 0 if no acknowledgement went out yet;
// `clock` gives its Unix time.
std::string figures_text(const std::string& root, const Counts& counts, std::size_t streams,
                         double acknowledged_at, metrics::WallClock& clock);

// The metrics file, rewritten every few seconds.
class MetricsFile {
 public:
  // Keeps nothing if `path` is empty; `root` labels the figures.
  MetricsFile(const std::string& path, std::string root);
  // An acknowledgement went out to the broker.
  void acknowledged(double now) { acknowledged_at_ = now; }
  // Rewrites the file if it is time to, or now if `final` (at a clean stop).
  void update(const Collector& collector, double now, bool final = false);

 private:
  std::optional<metrics::Target> target_;
  std::string root_;
  metrics::WallClock clock_;
  double acknowledged_at_ = -1;
  double next_ = 0;  // monotonic seconds
};

}  // namespace collect
