/*
 * Builds the metrics text from one Figures value: each field becomes a metric family with a single
 * sample, appended in call order to one string under the same dir label.
 */
#include "figures.hpp"

#include "metrics.hpp"

namespace tapwriter {

std::string figures_text(const std::string& folder, const Figures& figures) {
  const std::string labels = metrics::label_set({{"dir", folder}});
  std::string text;
  // The value is auto because blocked_seconds is a double and the other figures are 64-bit
  // integers: one fixed type would cut off fractions or round large byte counts.
  const auto add = [&](const char* name, const char* type, const char* help, auto value) {
    metrics::add_family_and_sample(text, name, type, help, labels, value);
  };
  add("tapline_writer_bytes_written_total", "counter", "Bytes written to the log files.",
      figures.bytes_written);
  add("tapline_writer_held_bytes", "gauge",
      "Bytes read and held because writing them failed; 0 while writes go through.",
      figures.held_bytes);
  add("tapline_writer_blocked_seconds_total", "counter",
      "Seconds spent unable to write (full disk, I/O errors), reading nothing meanwhile.",
      figures.blocked_seconds);
  add("tapline_writer_syncs_total", "counter", "Syncs of written data to the disk (fdatasync).",
      figures.syncs);
  // This and the next are gauges because removing old files lowers them, and a counter may only
  // rise.
  add("tapline_writer_files", "gauge", "Log files in the folder, plain and compressed.",
      figures.files);
  add("tapline_writer_used_bytes", "gauge", "Bytes the log files in the folder take together.",
      figures.used_bytes);
  return text;
}

}  // namespace tapwriter
