#include "pruning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "names.hpp"
#include "record.hpp"
#include "retention.hpp"
#include "stream.hpp"
#include "syncing.hpp"

namespace tapwriter {

using logfolder::compressed_name;
using logfolder::compressed_times_name;
using logfolder::free_bytes;
using logfolder::list_folder;
using logfolder::Listing;
using logfolder::LogFile;
using logfolder::note_in_record;
using logfolder::plain_name;
using logfolder::times_name;

namespace {

// A listing afresh after at least this many new parts, however few the folder holds.
constexpr std::size_t fewest_between_listings = 64;
// The oldest parts retention looks at first; twice as many each time it removes them all.
constexpr std::size_t first_stretch = 16;

void keep_part(Log& log, const std::string& stem, const KeptPart& part) {
  log.kept[stem] = part;
  log.kept_bytes += part.size;
  if (part.plain && log.settings.compress) log.to_compress.insert(stem);
}

void drop_part(Log& log, const std::string& stem) {
  const auto found = log.kept.find(stem);
  if (found == log.kept.end()) return;
  log.kept_bytes -= found->second.size;
  log.kept.erase(found);
  log.to_compress.erase(stem);
}

// The closed parts as the folder holds them now.
void list_kept(Log& log) {
  const Listing listing = list_folder(log.dir.get());
  log.kept.clear();
  log.kept_bytes = 0;
  log.to_compress.clear();
  for (const LogFile& file : listing.logs) {
    if (!log.made.contains(file.stem) || (log.file && file.stem == log.file->stem)) continue;
    keep_part(log, file.stem, {file.size, file.plain && !file.compressed, std::nullopt});
  }
  log.kept_listed = true;
  log.opened_since_listing = 0;
}

// The parts the compressor finished since the last look: their files looked at again.
void look_at_compressed(Log& log) {
  if (log.compressor.finished() == log.compressed_when_looked) return;
  log.compressed_when_looked = log.compressor.finished();
  const std::vector<std::string> waiting(log.to_compress.begin(), log.to_compress.end());
  for (const std::string& stem : waiting) {
    KeptPart part = log.kept.at(stem);
    part.size = 0;
    bool plain = false;
    bool compressed = false;
    bool any = false;
    for (const std::string& name :
         {plain_name(stem), compressed_name(stem), times_name(stem), compressed_times_name(stem)}) {
      struct stat info {};
      if (fstatat(log.dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == -1) continue;
      any = true;
      part.size += static_cast<std::uint64_t>(info.st_size);
      plain |= name == plain_name(stem);
      compressed |= name == compressed_name(stem);
    }
    part.plain = plain && !compressed;
    drop_part(log, stem);
    if (any) keep_part(log, stem, part);  // else removed by hand: it counts no more
  }
}

// The newest byte's time of a kept part, looked up once.
std::int64_t newest_ms(Log& log, const std::string& stem, KeptPart& part) {
  if (!part.newest_ms) part.newest_ms = logfolder::part_span(log.dir.get(), stem, false).latest;
  return *part.newest_ms;
}

std::string kept_beyond(const Log& log, const std::vector<Part>& parts, std::size_t from) {
  std::string kept;
  for (std::size_t i = from; i < parts.size() && parts[i].newest; ++i) {
    const bool open = log.file && parts[i].stem == log.file->stem;
    kept += (kept.empty() ? "" : ", ") + plain_name(parts[i].stem) + " (" +
            std::to_string(parts[i].size) + " bytes, " +
            (open ? "being written" : "closed, to be compressed first") + ")";
  }
  return "keeping " + kept + " beyond it";
}

// The limits in force, as the command line names them.
std::string limits_text(const Settings& s) {
  auto size_or_off = [](std::uint64_t bytes) { return bytes == 0 ? "off" : size_text(bytes); };
  return "--keep " + (s.keep == 0 ? std::string("off") : std::to_string(s.keep)) + ", --max-use " +
         size_or_off(s.max_use) + ", --keep-free " + size_or_off(s.keep_free) + ", --max-age " +
         (s.max_age_ms == 0 ? "off" : duration_text(static_cast<double>(s.max_age_ms) / 1000));
}

// The first removal takes parts an earlier run left: never without a line naming how much.
void say_cut(const Log& log, const std::vector<Part>& parts, std::size_t remove) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < remove; ++i) bytes += parts[i].size;
  tell("the limits (" + limits_text(log.settings) + ") remove " + std::to_string(remove) +
       " of the " + std::to_string(log.kept.size()) + " closed parts kept in " +
       log.settings.folder + ": " + size_text(bytes) + ", " + plain_name(parts.front().stem) +
       (remove > 1 ? " to " + plain_name(parts[remove - 1].stem) : "") +
       ", which an earlier run kept");
}

// Retention's verdict, and in `parts` the oldest parts as it sees them, as many as the removal
// reaches (all of them only when it removes all but the newest).
Verdict decide(Log& log, const Limits& limits, bool compressing, std::vector<Part>& parts) {
  std::size_t count = log.kept.size();
  std::uint64_t used = log.kept_bytes;
  if (compressing) {
    for (const std::string& stem : log.to_compress) used -= log.kept.at(stem).size;
  }
  // Opened ahead of its input, and nothing in it yet: it takes the place of no part kept.
  const std::uint64_t open_size = open_part_size(log);
  const bool open_counts = open_size > 0;
  if (open_counts) {
    ++count;
    if (!log.settings.compress) used += open_size;
  }
  // The last closed part stays, until it is compressed.
  const std::string last_closed_plain =
      !log.kept.empty() && log.to_compress.contains(log.kept.rbegin()->first)
          ? log.kept.rbegin()->first
          : "";
  Verdict verdict;
  for (std::size_t stretch = first_stretch;; stretch *= 2) {
    auto next = log.kept.begin();
    std::advance(next, static_cast<std::ptrdiff_t>(parts.size()));
    for (; parts.size() < stretch && next != log.kept.end(); ++next) {
      const std::string& stem = next->first;
      const bool plain = log.to_compress.contains(stem);
      const std::int64_t newest = limits.older_than_ms ? newest_ms(log, stem, next->second) : 0;
      parts.push_back(
          {stem, next->second.size, !plain || !compressing, stem == last_closed_plain, newest});
    }
    if (parts.size() < stretch && open_counts) {
      parts.push_back({log.file->stem, open_size, !log.settings.compress, true, 0});
    }
    verdict = decide_retention(parts, count, used, limits, free_bytes(log.dir.get()));
    if (verdict.remove < parts.size() || parts.size() >= count) break;
  }
  return verdict;
}

}  // namespace

std::string duration_text(double seconds) {
  char text[48];
  if (seconds >= 2 * 365.25 * 86400) {
    std::snprintf(text, sizeof text, "%.0f years", seconds / (365.25 * 86400));
  } else if (seconds >= 2 * 86400) {
    std::snprintf(text, sizeof text, "%.0f days", seconds / 86400);
  } else if (seconds >= 2 * 3600) {
    std::snprintf(text, sizeof text, "%.0f hours", seconds / 3600);
  } else {
    std::snprintf(text, sizeof text, "%.0f minutes", seconds / 60);
  }
  return text;
}

std::string size_text(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

void note_closed(Log& log, const std::string& stem, std::uint64_t size) {
  if (log.kept_listed) keep_part(log, stem, {size, true, std::nullopt});
}

void note_opened(Log& log) {
  ++log.opened_since_listing;
}

void forget_kept(Log& log) {
  log.kept_listed = false;
}

void say_reach(Log& log) {
  // The parts whose size stays as it is: compressed, or all of them without compression.
  std::vector<std::string> settled;
  std::uint64_t bytes = 0;
  for (const auto& [stem, part] : kept_parts(log)) {
    if (log.to_compress.contains(stem)) continue;
    settled.push_back(stem);
    bytes += part.size;
  }
  if (settled.size() < 2 || bytes == 0) return;
  const auto from = logfolder::stem_ms(settled.front());
  const std::int64_t to = newest_ms(log, settled.back(), log.kept.at(settled.back()));
  if (!from || to - *from < 60000) return;  // too short a stretch to tell a rate
  const double seconds = static_cast<double>(to - *from) / 1000;
  const double per_second = static_cast<double>(bytes) / seconds;
  const Settings& s = log.settings;
  double reach = -1;
  std::string first;
  auto limit = [&](double limit_seconds, const std::string& name) {
    if (reach >= 0 && limit_seconds >= reach) return;
    reach = std::max(limit_seconds, 0.0);
    first = name;
  };
  if (s.keep != 0) {
    limit(static_cast<double>(s.keep) * seconds / static_cast<double>(settled.size()),
          "--keep " + std::to_string(s.keep));
  }
  if (s.max_use != 0) {
    limit(static_cast<double>(s.max_use) / per_second, "--max-use " + size_text(s.max_use));
  }
  if (s.keep_free != 0) {
    const double room = static_cast<double>(free_bytes(log.dir.get())) +
                        static_cast<double>(log.kept_bytes) - static_cast<double>(s.keep_free);
    limit(room / per_second, "--keep-free " + size_text(s.keep_free));
  }
  if (s.max_age_ms != 0) {
    limit(static_cast<double>(s.max_age_ms) / 1000,
          "--max-age " + duration_text(static_cast<double>(s.max_age_ms) / 1000));
  }
  if (reach < 0) return;  // no limit at all
  tell("at the rate of the " + std::to_string(settled.size()) + " parts kept in " + s.folder +
       " (" + size_text(static_cast<std::uint64_t>(per_second * 86400)) +
       " a day on disk), the limits keep about " + duration_text(reach) +
       " of the stream: " + first + " is reached first");
}

std::uint64_t open_part_size(const Log& log) {
  if (!log.file) return 0;
  struct stat info {};
  const bool times = log.file->times.is_open() && fstat(log.file->times.get(), &info) == 0;
  return log.file->size + (times ? static_cast<std::uint64_t>(info.st_size) : 0);
}

const std::map<std::string, KeptPart>& kept_parts(Log& log) {
  if (!log.kept_listed ||
      log.opened_since_listing >= std::max(log.kept.size(), fewest_between_listings)) {
    list_kept(log);
  } else {
    look_at_compressed(log);
  }
  return log.kept;
}

// Removes the writer's oldest parts for as long as a limit is crossed, and nothing else: never
// the newest data, never a file it did not make.
void prune(Log& log, Sizes sizes) {
  Limits limits{log.settings.keep, log.settings.max_use, log.settings.keep_free, std::nullopt};
  if (log.settings.max_age_ms > 0) limits.older_than_ms = wall_ms() - log.settings.max_age_ms;
  kept_parts(log);
  // While compressions fail, a closed file counts as it is: it may stay so for long. So it does
  // once the writer stops compressing.
  const bool compressing = log.settings.compress &&
                           !log.troubles.told.at(static_cast<std::size_t>(Topic::compress)) &&
                           sizes == Sizes::as_they_will_stay;
  if (!log.pruned_once) {
    // What the folder held before this run, counted as it is: what goes of it is said.
    log.pruned_once = true;
    std::vector<Part> held;
    const Verdict at_start = decide(log, limits, false, held);
    if (at_start.remove > 0) say_cut(log, held, at_start.remove);
  }
  std::vector<Part> parts;
  const Verdict verdict = decide(log, limits, compressing, parts);
  std::size_t removed = 0;
  bool failed = false;
  for (; removed < verdict.remove && !failed; ++removed) {
    const std::string& stem = parts[removed].stem;
    log.compressor.forget(stem);
    // The times first: a crash in between leaves data whose bytes take the part's start time,
    // rather than times without data.
    for (const std::string& name :
         {times_name(stem), compressed_times_name(stem), plain_name(stem), compressed_name(stem)}) {
      failed |= unlinkat(log.dir.get(), name.c_str(), 0) == -1 && errno != ENOENT;
    }
  }
  if (failed) --removed;                  // cannot remove it: no use going on to newer ones now
  if (verdict.remove > 0) sync_dir(log);  // once for them all
  for (std::size_t i = 0; i < removed; ++i) {
    // Once its files are gone: a crash before this leaves a stem with no files, dropped at start.
    note_in_record(log.dir.get(), '-', parts[i].stem);
    log.made.erase(parts[i].stem);
    drop_part(log, parts[i].stem);
  }
  if (failed) return;
  // The newest data stays even beyond a limit: said once, with what is kept.
  if (verdict.remove == parts.size()) return;  // nothing kept: nothing to say yet
  if (!parts[verdict.remove].newest) return;   // the rest waits for a compression
  // The open file counts as it is here: over the cap now, it is kept whole, and that is said.
  const bool too_small =
      limits.max_use != 0 && std::any_of(parts.begin(), parts.end(), [&](const Part& part) {
        const bool open = log.file && part.stem == log.file->stem;
        return (part.settled || open) && part.size > limits.max_use;
      });
  if ((verdict.over_max_use || too_small) && !log.said_max_use) {
    log.said_max_use = true;
    tell("--max-use " + std::to_string(limits.max_use) + " bytes cannot hold even one file: " +
         kept_beyond(log, parts, verdict.remove) + "; the newest data is never removed");
  }
  if (verdict.over_keep_free && !log.said_keep_free) {
    log.said_keep_free = true;
    tell("--keep-free " + std::to_string(limits.keep_free) + " bytes cannot be met (" +
         std::to_string(free_bytes(log.dir.get())) + " bytes free): " +
         kept_beyond(log, parts, verdict.remove) + "; the newest data is never removed");
  }
}

}  // namespace tapwriter
