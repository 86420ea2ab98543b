// The state of one writer at work: its folder, its open part with the times beside it, the
// parts it made, and what it has said. Shared by the files that make up its loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "clock.hpp"
#include "compressor.hpp"
#include "figures.hpp"
#include "folder.hpp"
#include "report.hpp"
#include "settings.hpp"
#include "times.hpp"

namespace tapwriter {

using logfolder::Fd;
using logfolder::Stamp;

struct OpenFile {
  Fd fd;
  std::string stem;  // cppcheck-suppress unusedStructMember ; used through std::optional
  std::uint64_t size = 0;
  std::uint64_t synced = 0;  // of size, as of the last fdatasync
  std::int64_t day = 0;
  // Its times: the stamp open, lines closed and not yet written, written and not yet synced.
  Fd times;
  std::optional<Stamp> stamp;
  std::string times_text;
  bool times_dirty = false;
  bool times_lost = false;  // no file, or lines dropped: no more lines, lest they cover wrong bytes
};

// The time the stream's bytes from `from` on were read at, up to the next arrival's.
struct Arrival {
  std::uint64_t from = 0;
  std::int64_t ms = 0;
};

// A closed part the writer keeps, as retention needs it.
struct KeptPart {
  std::uint64_t size = 0;                 // of all its files
  bool plain = false;                     // not compressed (yet)
  std::optional<std::int64_t> newest_ms;  // its newest byte's time, once looked up
};

struct Log {
  const Settings& settings;
  Fd dir;
  Troubles troubles;
  Compressor compressor;
  std::optional<OpenFile> file;
  bool dirty = false;    // written since the last fdatasync
  double last_sync = 0;  // when the data's last sync began (monotonic seconds)
  double sync_lead = 0;  // what came before it then: the times' sync
  // The newest file stays plain, for current and tail -F, until a newer one is opened.
  std::string newest_closed;
  Figures figures;
  // The parts this writer made and keeps, as its record in the folder lists them: the only
  // files it ever compresses, renames or removes, and the only names that count in naming.
  std::set<std::string> made;
  Fd lock;  // holds the folder
  // The closed parts of `made` whose files are there, oldest first, kept up to date as the
  // writer closes, compresses and removes them, so that a rotation costs the same however many
  // the folder holds. Taken from a listing of the folder at the start, and again after as many
  // new parts as it holds (which sees files changed by hand) or when the folder was removed.
  std::map<std::string, KeptPart> kept;
  std::uint64_t kept_bytes = 0;              // their sizes together
  std::set<std::string> to_compress;         // those of them still plain, when compressing
  bool kept_listed = false;                  // false: to be listed afresh
  std::size_t opened_since_listing = 0;      // parts opened since
  std::uint64_t compressed_when_looked = 0;  // the compressor's count, last looked at
  bool pruned_once = false;                  // what the first look removed is said
  // Said once each: limits that cannot be met, the clock behind the names, a foreign `current`.
  bool said_max_use = false;
  bool said_keep_free = false;
  bool said_clock = false;
  bool said_current = false;
  double blocked_since = -1;  // since the first failed write of the data held; -1: not blocked
  double blocked_before = 0;  // seconds blocked in earlier spells
  // The times of the bytes read and not yet written, oldest first; the last is the current
  // stamp's, which later reads share while it is younger than stamp_span_ms.
  std::deque<Arrival> arrivals;
  std::uint64_t read_bytes = 0;  // of the stream, in all
  std::uint64_t written_bytes = 0;

  Log(const Settings& s, Fd folder)
      : settings(s), dir(std::move(folder)), compressor(dir.get(), troubles) {}
};

inline std::time_t utc_now() {
  return static_cast<std::time_t>(logfolder::whole_seconds(logfolder::wall_clock_micros()));
}

// Milliseconds since the epoch, as the times files hold them.
inline std::int64_t wall_ms() {
  return logfolder::wall_clock_micros() / 1000;
}

// When the next sync of the data is due (monotonic seconds): --sync after the last, begun
// early by what the times' sync took last time (at most a quarter of the interval), so that
// the data's own sync comes at --sync.
inline double next_sync(const Log& log) {
  const double lead = std::min(log.sync_lead, log.settings.sync_seconds / 4);
  return log.last_sync + log.settings.sync_seconds - std::max(lead, 0.0);
}

inline std::string path_of(const Log& log, const std::string& name) {
  return log.settings.folder + "/" + name;
}

}  // namespace tapwriter
