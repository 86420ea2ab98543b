// The log files' names. Each is named after the UTC second it was opened in, YYYYmmddTHHMMSSZ,
// with _NNNNNN after it for a further file opened in the same second (or after the clock went
// back): '_' sorts after '.', so in the C locale every name sorts after those of the files
// before it, whether they are .log or .log.zst.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace logfolder {

// "20261215T084425Z"
std::string stem_at(std::time_t utc);

// The stem for a file opened at `now`, after the newest stem the writer made ("" if none): the
// time of `now`, or, when that would not sort after `newest` (the same second, a clock set
// back), newest's time with the next serial number, and past _999999 the second after it.
std::string next_stem(std::time_t now, std::string_view newest);

// The time a stem names.
std::time_t stem_time(std::string_view stem);

std::string plain_name(std::string_view stem);       // STEM.log
std::string compressed_name(std::string_view stem);  // STEM.log.zst
// A compression under way. Hidden, so that a glob of the log files never takes it.
std::string temporary_name(std::string_view stem);  // .STEM.log.zst
// The part's arrival times (times.hpp), compressed together with its data file.
std::string times_name(std::string_view stem);             // STEM.times
std::string compressed_times_name(std::string_view stem);  // STEM.times.zst
std::string temporary_times_name(std::string_view stem);   // .STEM.times.zst

struct NameParts {
  std::string stem;
  enum class Kind {
    plain,
    compressed,
    temporary,
    times,
    compressed_times,
    temporary_times
  } kind = Kind::plain;
};

// Whether `name` is one of the writer's files, and which.
std::optional<NameParts> parse_name(std::string_view name);

// The writer's own hidden files. `current` is the link to the newest file, replaced through
// `.current.new`; the lock says which process writes the folder (its id inside, for the
// message to a second writer); the record lists the stems the writer made and still keeps.
inline constexpr const char* current_name = "current";
inline constexpr const char* current_temporary_name = ".current.new";
inline constexpr const char* lock_name = ".tapline-writer.lock";
inline constexpr const char* record_name = ".tapline-writer.parts";
inline constexpr const char* record_temporary_name = ".tapline-writer.parts.new";

// In a collector's root, ROOT/HOST/INSTANCE, the file in a gateway's folder that names the machine
// shipping under HOST: it marks HOST as a folder of log folders.
inline constexpr const char* collected_host_name = ".tapline-collect.machine-id";

// The UTC day a time falls in, for daily rotation.
inline std::int64_t utc_day(std::time_t utc) {
  return utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
}

}  // namespace logfolder
