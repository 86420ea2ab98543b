// The times tapline-log's --since and --until take, as a user types them. Input: the clock's
// reading, the local zone, an instant, then the text.
// Checks: a time read lies in the range taken; reading it again gives the same, and leaves the
// zone as it was; every instant that -t writes, local or in UTC, reads back as that instant.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "check.hpp"
#include "reader.hpp"
#include "time_spec.hpp"

namespace {

// Zones with half and quarter hours, summer time of half an hour, and the southern hemisphere.
constexpr std::array zones{"UTC",
                           "Europe/Berlin",
                           "Asia/Kolkata",
                           "America/St_Johns",
                           "Pacific/Chatham",
                           "Australia/Lord_Howe",
                           "America/Sao_Paulo",
                           "Asia/Kathmandu",
                           "Europe/Dublin"};

bool same_zone(const char* before) {
  const char* after = std::getenv("TZ");
  return after != nullptr && std::strcmp(before, after) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto now = input.ConsumeIntegralInRange<taplog::Micros>(0, taplog::latest_time);
  const std::string zone = zones[input.ConsumeIntegralInRange<std::size_t>(0, zones.size() - 1)];
  const auto instant =
      input.ConsumeIntegralInRange<logfolder::Millis>(0, taplog::latest_time / 1000);
  const std::string text = input.ConsumeRemainingBytesAsString();
  setenv("TZ", (":" + zone).c_str(), 1);
  tzset();

  const taplog::TimeRead read = taplog::read_time(text, now);
  FUZZ_CHECK(same_zone((":" + zone).c_str()));
  if (read.problem == taplog::TimeProblem::none) {
    FUZZ_CHECK(read.time >= 0 && read.time <= taplog::latest_time);
  } else {
    FUZZ_CHECK(read.time == 0);
  }
  const taplog::TimeRead again = taplog::read_time(text, now);
  FUZZ_CHECK(again.time == read.time && again.problem == read.problem);

  for (const bool utc : {false, true}) {
    const std::string written = taplog::format_stamp(instant, utc);
    const taplog::TimeRead back = taplog::read_time(written, now);
    if (back.problem != taplog::TimeProblem::none || back.time != instant * 1000) {
      std::fprintf(stderr, "-t wrote %s in %s for %lld ms\n", written.c_str(), zone.c_str(),
                   static_cast<long long>(instant));
    }
    FUZZ_CHECK(back.problem == taplog::TimeProblem::none && back.time == instant * 1000);
  }
  return 0;
}
