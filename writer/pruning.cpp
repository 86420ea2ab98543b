#include "pruning.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "names.hpp"
#include "record.hpp"
#include "retention.hpp"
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

// Retention's view of the writer's own parts, oldest first.
std::vector<Part> parts_of(const Log& log, const Listing& listing, Sizes sizes) {
  // While compressions fail, a closed file counts as it is: it may stay so for long. So it does
  // once the writer stops compressing.
  const bool compressing = log.settings.compress &&
                           !log.troubles.told.at(static_cast<std::size_t>(Topic::compress)) &&
                           sizes == Sizes::as_they_will_stay;
  std::vector<Part> parts;
  bool last_closed_plain = false;
  for (const LogFile& file : listing.logs) {
    if (!log.made.contains(file.stem)) continue;
    const bool open = log.file && file.stem == log.file->stem;
    // Opened ahead of its input, and nothing in it yet: it takes the place of no part kept.
    if (open && file.size == 0) continue;
    const bool to_compress = log.settings.compress && file.plain && !file.compressed;
    parts.push_back({file.stem, file.size, !to_compress || (!open && !compressing), open});
    if (!open) last_closed_plain = to_compress;
  }
  // The last closed part, until it is compressed.
  auto last_closed = parts.rbegin();
  if (last_closed != parts.rend() && last_closed->newest) ++last_closed;
  if (last_closed != parts.rend() && last_closed_plain) last_closed->newest = true;
  return parts;
}

std::string kept_beyond(const Log& log, const std::vector<Part>& parts, std::size_t from) {
  std::string kept;
  for (std::size_t i = from; i < parts.size(); ++i) {
    const bool open = log.file && parts[i].stem == log.file->stem;
    kept += (kept.empty() ? "" : ", ") + plain_name(parts[i].stem) + " (" +
            std::to_string(parts[i].size) + " bytes, " +
            (open ? "being written" : "closed, to be compressed first") + ")";
  }
  return "keeping " + kept + " beyond it";
}

}  // namespace

// Removes the writer's oldest parts for as long as a limit is crossed, and nothing else: never
// the newest data, never a file it did not make.
void prune(Log& log, Sizes sizes) {
  const Limits limits{log.settings.keep, log.settings.max_use, log.settings.keep_free};
  const std::vector<Part> parts = parts_of(log, list_folder(log.dir.get()), sizes);
  const std::uint64_t free = free_bytes(log.dir.get());
  const Verdict verdict = decide_retention(parts, limits, free);
  for (std::size_t i = 0; i < verdict.remove; ++i) {
    const std::string& stem = parts[i].stem;
    log.compressor.forget(stem);
    bool failed = false;
    // The times first: a crash in between leaves data whose bytes take the part's start time,
    // rather than times without data.
    for (const std::string& name :
         {times_name(stem), compressed_times_name(stem), plain_name(stem), compressed_name(stem)}) {
      failed |= unlinkat(log.dir.get(), name.c_str(), 0) == -1 && errno != ENOENT;
    }
    sync_dir(log);
    if (failed) return;  // cannot remove it: no use going on to newer ones now
    // Once its files are gone: a crash before this leaves a stem with no files, dropped at start.
    note_in_record(log.dir.get(), '-', stem);
    log.made.erase(stem);
  }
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
