#include "recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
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

// A damaged record is moved aside, kept for a look, so that a whole one can take its place
// (a folder or anything else by its name would stop every new part). The name it got, or "".
std::string move_record_aside(const Log& log) {
  for (int n = 0; n < 100; ++n) {
    // Piece by piece: GCC 12 warns falsely on the sum of strings.
    std::string aside = logfolder::record_name;
    aside.append(".damaged");
    if (n > 0) aside.append(".").append(std::to_string(n));
    if (renameat2(log.dir.get(), logfolder::record_name, log.dir.get(), aside.c_str(),
                  RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) break;
  }
  return "";
}

// Which parts are the writer's: its record, less the stems whose files are all gone. A folder
// with no record (new, or written by an earlier version, which kept none) counts as the
// earlier version's when `current` is its link: the log files there are taken as made. A record
// that is damaged, or that lacks the part `current` leads to, is said once, with what is taken:
// the parts it names and the one `current` leads to, which only the writer could have made so;
// the log files beyond those are left as they are, out of the limits' reach.
void take_record(Log& log, const Listing& listing) {
  logfolder::OwnParts own = logfolder::own_parts(log.dir.get(), listing);
  log.made = std::move(own.stems);
  std::set<std::string> present;
  for (const LogFile& file : listing.logs) present.insert(file.stem);
  for (const LogFile& file : listing.orphan_times) present.insert(file.stem);
  std::string problem = own.record.problem;
  if (problem.empty() && !own.lacked_current.empty()) {
    problem = std::string(logfolder::record_name) + ": it lacks " + plain_name(own.lacked_current) +
              ", which current leads to";
  }
  if (own.earlier_writer) {
    tell("no record of what was written in " + log.settings.folder + ": taking its " +
         std::to_string(log.made.size()) +
         " log files as an earlier tapline-writer's, to compress and remove as its own");
  } else if (!problem.empty()) {
    std::string kept_as;
    if (!own.record.problem.empty()) {
      const std::string aside = move_record_aside(log);
      kept_as = aside.empty() ? "; it cannot be moved aside: " + std::string(std::strerror(errno))
                              : "; it is kept as " + aside;
    }
    std::size_t others = 0;
    for (const LogFile& file : listing.logs) others += log.made.contains(file.stem) ? 0 : 1;
    tell("the record in " + log.settings.folder + " is not whole (" + problem + "): taking the " +
         std::to_string(log.made.size()) + " parts it proves as this writer's; " +
         std::to_string(others) +
         " other log files there are left as they are, out of the limits' reach" + kept_as);
  } else if (!own.record.found && !listing.logs.empty()) {
    tell("no record of what was written in " + log.settings.folder + " (" + logfolder::record_name +
         "): its " + std::to_string(listing.logs.size()) +
         " log files are left as they are, not this writer's to compress or remove");
  }
  std::erase_if(log.made, [&](const std::string& stem) { return !present.contains(stem); });
  // Compacted, and there from now on.
  if (!logfolder::rewrite_record(log.dir.get(), log.made)) {
    tell("cannot write the record " + path_of(log, logfolder::record_name) + ": " +
         std::strerror(errno));
  }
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
