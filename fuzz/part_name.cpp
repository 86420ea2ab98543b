// The names of a log folder's files, which a user or another program may put there. Input: a
// clock's reading (8 bytes), then a file's name.
// Checks: a name taken for one of the writer's is made again from its stem and kind; the time a
// stem names is the same read either way; the next stem made after it sorts after it and is a
// stem, whatever the clock says, so that the folder's order stays the stream's.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "check.hpp"
#include "names.hpp"
#include "times.hpp"

namespace {

using Kind = logfolder::NameParts::Kind;

std::string name_of(const logfolder::NameParts& parts) {
  switch (parts.kind) {
    case Kind::plain:
      return logfolder::plain_name(parts.stem);
    case Kind::compressed:
      return logfolder::compressed_name(parts.stem);
    case Kind::temporary:
      return logfolder::temporary_name(parts.stem);
    case Kind::times:
      return logfolder::times_name(parts.stem);
    case Kind::compressed_times:
      return logfolder::compressed_times_name(parts.stem);
    case Kind::temporary_times:
      return logfolder::temporary_times_name(parts.stem);
  }
  return "";
}

bool is_stem(std::string_view text) {
  const auto parts = logfolder::parse_name(logfolder::plain_name(text));
  return parts && parts->stem == text;
}

// The writer's clock: from 1970 to the last second of 9999, the years a stem can name.
constexpr std::int64_t last_second = 253402300799;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  FuzzedDataProvider clock(data, 8);
  const auto now =
      static_cast<std::time_t>(clock.ConsumeIntegralInRange<std::int64_t>(0, last_second));
  const std::string name(reinterpret_cast<const char*>(data) + 8, size - 8);

  const std::string made = logfolder::stem_at(now);
  FUZZ_CHECK(is_stem(made) && logfolder::stem_time(made) == now);
  FUZZ_CHECK(logfolder::stem_ms(made) == std::int64_t{now} * 1000);

  const auto parts = logfolder::parse_name(name);
  if (!parts) return 0;
  FUZZ_CHECK(name_of(*parts) == name);
  FUZZ_CHECK(is_stem(parts->stem));
  const std::string& stem = parts->stem;
  const auto ms = logfolder::stem_ms(stem);
  FUZZ_CHECK(ms.has_value());
  // A stem that names a real second (the writer's all do) reads as that second both ways.
  const std::time_t named = logfolder::stem_time(stem);
  if (logfolder::stem_at(named) == stem.substr(0, 16))
    FUZZ_CHECK(*ms == std::int64_t{named} * 1000);

  const std::string next = logfolder::next_stem(now, stem);
  FUZZ_CHECK(is_stem(next));
  if (stem != "99999999T999999Z_999999") FUZZ_CHECK(next > stem);  // the last name of all
  return 0;
}
