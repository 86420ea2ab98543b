// Sizes and durations as a user types them: tapline-writer's sizes and its command line, and the
// spans of tapline-log's relative times. Input: the clock's reading, then lines: a size, a
// span, then --rotate, --max-use, --keep-free, --sync and --keep as the writer's command line
// gives them.
// Checks: a size taken is whole, more than nothing and within the largest taken, and written in
// bytes reads back the same; the writer's command line is taken, or refused with a message; a span
// read forward ("+SPAN", "SPAN left") and back ("-SPAN", "SPAN ago") means the same distance either
// way from now.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "settings.hpp"
#include "time_spec.hpp"

namespace {

bool same(const taplog::TimeRead& a, const taplog::TimeRead& b) {
  return a.problem == b.problem && a.time == b.time;
}

// Whether the span is read as a span alone in every form: a last word that names a zone makes
// the whole a calendar time in that zone instead, and a first '+', '-' or '@' another form
// ("+SPAN left" is "+" and "SPAN left", as systemd reads it).
bool span_alone(const std::string& span) {
  return span.find_first_of("/ABCDEFGHIJKLNOPQRSTUVWXYZ") == std::string::npos &&
         (span.empty() || (span[0] != '+' && span[0] != '-' && span[0] != '@'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFolder folder;
  FuzzedDataProvider input(data, size);
  const auto now = input.ConsumeIntegralInRange<taplog::Micros>(0, taplog::latest_time);
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    const std::string line = input.ConsumeRandomLengthString(64);
    lines.push_back(line.substr(0, line.find('\0')));  // as an argument holds it
  }

  if (const auto bytes = tapwriter::parse_size(lines[0])) {
    FUZZ_CHECK(*bytes > 0 && *bytes <= std::uint64_t{1} << 50);
    FUZZ_CHECK(tapwriter::parse_size(std::to_string(*bytes) + "B") == bytes);
  }

  const std::string& span = lines[1];
  if (span_alone(span)) {
    const auto later = taplog::read_time("+" + span, now);
    const auto earlier = taplog::read_time("-" + span, now);
    FUZZ_CHECK(same(later, taplog::read_time(span + " left", now)));
    FUZZ_CHECK(same(earlier, taplog::read_time(span + " ago", now)));
    if (later.problem == taplog::TimeProblem::none) FUZZ_CHECK(later.time >= now);
    if (earlier.problem == taplog::TimeProblem::none) FUZZ_CHECK(earlier.time <= now);
    if (later.problem == taplog::TimeProblem::none &&
        earlier.problem == taplog::TimeProblem::none) {
      FUZZ_CHECK(later.time - now == now - earlier.time);
    }
  }

  const std::vector<std::string> options{"--rotate", "--max-use", "--keep-free", "--sync",
                                         "--keep"};
  std::vector<const char*> argv{"tapline-writer"};
  for (std::size_t i = 0; i < options.size(); ++i) {
    argv.push_back(options[i].c_str());
    argv.push_back(lines[i + 2].c_str());
  }
  const std::string where = "/proc/self/fd/" + std::to_string(folder.fd());
  argv.push_back(where.c_str());
  const tapwriter::Parsed parsed =
      tapwriter::parse_command_line(static_cast<int>(argv.size()), argv.data());
  const tapwriter::Settings& s = parsed.settings;
  if (parsed.action == tapwriter::Parsed::Action::run) {
    FUZZ_CHECK(s.rotate_daily || s.rotate_size == tapwriter::parse_size(lines[2]));
    FUZZ_CHECK(s.sync_seconds > 0 && s.sync_seconds <= 3600);
    FUZZ_CHECK(s.keep >= 1 || lines[6] == "off");  // 0 is "no count", given only as off
  } else {
    FUZZ_CHECK(!parsed.message.empty());
  }
  return 0;
}
