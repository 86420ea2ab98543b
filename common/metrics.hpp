// Figures in the Prometheus text format, kept in a file for node_exporter's textfile collector
// to publish. Nothing here knows what the figures are: any of the project's programs builds its
// text with these helpers and keeps it in the file that TAPLINE_METRICS names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace metrics {

// The environment variable that names the file; without it a program keeps no figures.
inline constexpr const char* path_variable = "TAPLINE_METRICS";

struct Label {
  std::string_view name;
  std::string_view value;
};

// `{name="value",...}`, the values escaped as the format requires; bytes that are not UTF-8
// become U+FFFD, since one bad label value makes the collector drop the whole file.
std::string label_set(std::initializer_list<Label> labels);

// A family's HELP and TYPE lines; type is counter or gauge.
void add_family(std::string& text, std::string_view name, std::string_view type,
                std::string_view help);

// One sample line; labels as from label_set(). Integers are written exactly, beyond 2^53 too.
void add_sample(std::string& text, std::string_view name, std::string_view labels,
                std::uint64_t value);
void add_sample(std::string& text, std::string_view name, std::string_view labels, double value);

// A family with a single sample: add_family() then add_sample().
void add_family_and_sample(std::string& text, std::string_view name, std::string_view type,
                           std::string_view help, std::string_view labels, std::uint64_t value);
void add_family_and_sample(std::string& text, std::string_view name, std::string_view type,
                           std::string_view help, std::string_view labels, double value);

// Replaces the file at path by one holding content: written to a temporary file in the same
// folder (named so that the collector's *.prom never matches it), then renamed over path, so a
// reader sees the old file or the new one, never part of one. Returns 0, or the errno of the
// step that failed; the temporary file is gone either way.
int replace_file(const std::string& path, std::string_view content);

// Removes the temporary file replace_file() is writing, if any. Async-signal-safe: for a
// handler that ends the process at once, so that no temporary file outlives it.
void remove_unfinished_file() noexcept;

// Unix times of instants kept on the monotonic clock, which wall clock steps do not disturb. The
// clocks are read a moment apart, so their difference wavers by microseconds: it is kept while it
// holds within half a second, so that one instant reads the same at every update, and taken anew
// after a step of the wall clock (the first time set, at boot, with no clock kept on the board).
class WallClock {
 public:
  // The instant's Unix time, to the millisecond.
  double unix_time(double monotonic_instant);

 private:
  double offset_ = 0;
  bool known_ = false;
};

// The file a program keeps up to date, and whether its last write failed.
struct Target {
  std::string path;
  std::string program;  // names the program in what it says on standard error
  bool failing = false;
};

// The file named by TAPLINE_METRICS; nothing if the variable is unset or empty.
std::optional<Target> target_from_environment(std::string_view program);

// Writes text to the target's file. A failure is said once on standard error, and not again
// until a write has succeeded: the caller simply tries again at its next update.
void publish(Target& target, std::string_view text);

}  // namespace metrics
