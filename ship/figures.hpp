// tapline-ship's figures in the metrics file that --metrics names, for node_exporter's textfile
// collector: per stream, what was sent and confirmed, what is still to confirm, and when the
// collector last confirmed something.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "metrics.hpp"
#include "shipper.hpp"

namespace ship {

// The file's text; `clock` gives the Unix time of a confirmation.
std::string figures_text(const std::string& host, const std::vector<StreamFigures>& streams,
                         metrics::WallClock& clock);

// The metrics file, rewritten every few seconds.
class MetricsFile {
 public:
  // Keeps nothing if `path` is empty.
  explicit MetricsFile(const std::string& path);
  // Rewrites the file if it is time to, or now if `final` (at a clean stop).
  void update(Shipper& shipper, const std::string& host, double now, bool final = false);

 private:
  std::optional<metrics::Target> target_;
  metrics::WallClock clock_;
  double next_ = 0;  // monotonic seconds
};

}  // namespace ship
