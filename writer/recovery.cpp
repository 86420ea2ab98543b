#include "recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "names.hpp"
#include "opening.hpp"
#include "pruning.hpp"
#include "record.hpp"
#include "syncing.hpp"

namespace tapwriter {

using logfolder::compressed_times_name;
using logfolder::list_folder;
using logfolder::Listing;
using logfolder::LogFile;
using logfolder::note_in_record;
using logfolder::plain_name;
using logfolder::times_name;

namespace {

// Which parts are the writer's: its record, less the stems whose files are all gone. A folder
// with no record (new, or written by an earlier version, which kept none) counts as the
// earlier version's when `current` is its link: the log files there are taken as made.
void take_record(Log& log, const Listing& listing) {
  if (logfolder::Record record = logfolder::read_record(log.dir.get()); record.found) {
    log.made = std::move(record.stems);
  } else if (struct stat info{};
             fstatat(log.dir.get(), logfolder::current_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
             current_is_ours(log, logfolder::current_name) && !listing.logs.empty()) {
    for (const LogFile& file : listing.logs) log.made.insert(file.stem);
    tell("no record of what was written in " + log.settings.folder + ": taking its " +
         std::to_string(log.made.size()) +
         " log files as an earlier tapline-writer's, to compress and remove as its own");
  }
  std::set<std::string> present;
  for (const LogFile& file : listing.logs) present.insert(file.stem);
  for (const LogFile& file : listing.orphan_times) present.insert(file.stem);
  std::erase_if(log.made, [&](const std::string& stem) { return !present.contains(stem); });
  logfolder::rewrite_record(log.dir.get(), log.made);  // compacted, and there from now on
}

}  // namespace

// What a crash left half done: a compression's temporaries go (its plain files are still there),
// and so do plain files whose part is compressed (its data renamed: its times were before), times
// compressed ahead of their data (the plain ones are complete), an empty part and times without
// data. Plain parts left are compressed, but for the newest, which waits for a newer file. Only
// the writer's own parts.
void recover(Log& log) {
  Listing listing = list_folder(log.dir.get());
  take_record(log, listing);
  bool changed = false;
  auto remove = [&](const std::string& name) {
    changed |= unlinkat(log.dir.get(), name.c_str(), 0) == 0;
  };
  for (const std::string& name : listing.temporaries) {
    const auto parts = logfolder::parse_name(name);
    if (parts && log.made.contains(parts->stem)) remove(name);
  }
  for (const LogFile& orphan : listing.orphan_times) {
    if (!log.made.contains(orphan.stem)) continue;
    remove(times_name(orphan.stem));
    remove(compressed_times_name(orphan.stem));
    note_in_record(log.dir.get(), '-', orphan.stem);
    log.made.erase(orphan.stem);
  }
  std::erase_if(listing.logs, [&](const LogFile& file) { return !log.made.contains(file.stem); });
  for (const LogFile& file : listing.logs) {
    if (file.compressed) {
      if (file.plain) remove(plain_name(file.stem));
      if (file.times && file.compressed_times) remove(times_name(file.stem));
      continue;
    }
    if (file.times && file.compressed_times) remove(compressed_times_name(file.stem));
    if (file.plain_size == 0) {  // created just before a crash: it holds nothing
      remove(times_name(file.stem));
      remove(plain_name(file.stem));
    } else if (file.stem == listing.logs.back().stem) {
      log.newest_closed = file.stem;
    } else if (file.plain && log.settings.compress) {
      log.compressor.enqueue(file.stem);
    }
  }
  if (changed) sync_dir(log);
  prune(log);
}

}  // namespace tapwriter
