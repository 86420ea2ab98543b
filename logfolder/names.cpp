#include "names.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace logfolder {
namespace {

constexpr std::size_t time_width = 16;   // YYYYmmddTHHMMSSZ
constexpr std::size_t serial_width = 6;  // _NNNNNN

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_stem(std::string_view stem) {
  if (stem.size() != time_width && stem.size() != time_width + 1 + serial_width) return false;
  if (!digits(stem.substr(0, 8)) || stem[8] != 'T' || !digits(stem.substr(9, 6)) ||
      stem[15] != 'Z') {
    return false;
  }
  return stem.size() == time_width || (stem[16] == '_' && digits(stem.substr(17)));
}

// The name of the second after the one `time` (YYYYmmddTHHMMSSZ) names. A time no clock gives
// (a name damaged, or made by hand: a 13th month), and the last second of 9999, are followed by
// the next in their digits' order, never by whatever the calendar makes of them, so that the
// name still sorts after them (but for 99999999T999999Z, the last of all).
std::string second_after(std::string_view time) {
  std::tm parts{};
  const std::string text(time);
  const char* end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &parts);
  if (end != nullptr && *end == '\0') {
    const std::time_t named = timegm(&parts);
    const std::string after = stem_at(named + 1);  // past 9999, too long to be a name
    if (stem_at(named) == text && after.size() == time_width) return after;
  }
  std::string next = text;
  for (std::size_t i = std::min(next.size(), time_width - 1); i-- > 0;) {
    if (next[i] < '0' || next[i] > '9') continue;  // the T
    if (next[i] != '9') {
      ++next[i];
      break;
    }
    next[i] = '0';
  }
  return next;
}

}  // namespace

std::string stem_at(std::time_t utc) {
  std::tm parts{};
  gmtime_r(&utc, &parts);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &parts);
  return text.data();
}

std::string next_stem(std::time_t now, std::string_view newest) {
  std::string stem = stem_at(now);
  if (newest.empty() || stem > newest) return stem;
  // Same second, or the clock went back: the newest file's time with the next serial number.
  unsigned serial = 1;
  if (newest.size() > time_width) serial = std::stoul(std::string(newest.substr(17))) + 1;
  // Six digits are all a name holds: the second after sorts after every serial of this one.
  if (serial > 999999) return second_after(newest.substr(0, time_width));
  std::array<char, 16> suffix{};
  std::snprintf(suffix.data(), suffix.size(), "_%06u", serial);
  return std::string(newest.substr(0, time_width)) + suffix.data();
}

std::time_t stem_time(std::string_view stem) {
  std::tm parts{};
  const std::string text(stem.substr(0, time_width));
  if (strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &parts) == nullptr) return 0;
  return timegm(&parts);
}

std::string plain_name(std::string_view stem) {
  return std::string(stem) + ".log";
}
std::string compressed_name(std::string_view stem) {
  return std::string(stem) + ".log.zst";
}
std::string temporary_name(std::string_view stem) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + std::string.
  std::string name(".");
  name.append(stem).append(".log.zst");
  return name;
}

std::string times_name(std::string_view stem) {
  return std::string(stem) + ".times";
}
std::string compressed_times_name(std::string_view stem) {
  return std::string(stem) + ".times.zst";
}
std::string temporary_times_name(std::string_view stem) {
  std::string name(".");
  name.append(stem).append(".times.zst");
  return name;
}

std::optional<NameParts> parse_name(std::string_view name) {
  using Kind = NameParts::Kind;
  struct Ending {
    std::string_view suffix;
    Kind visible;
    std::optional<Kind> hidden;  // the same name after a '.'
  };
  static constexpr std::array<Ending, 4> endings{{
      {".log.zst", Kind::compressed, Kind::temporary},
      {".log", Kind::plain, std::nullopt},
      {".times.zst", Kind::compressed_times, Kind::temporary_times},
      {".times", Kind::times, std::nullopt},
  }};
  const bool hidden = name.starts_with('.');
  if (hidden) name.remove_prefix(1);
  for (const Ending& ending : endings) {
    if (!name.ends_with(ending.suffix)) continue;
    const std::string_view stem = name.substr(0, name.size() - ending.suffix.size());
    if (!is_stem(stem) || (hidden && !ending.hidden)) return std::nullopt;
    return NameParts{std::string(stem), hidden ? *ending.hidden : ending.visible};
  }
  return std::nullopt;
}

}  // namespace logfolder
