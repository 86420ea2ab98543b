#include "syncing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hold.hpp"
#include "names.hpp"
#include "posix_basics.hpp"
#include "pruning.hpp"
#include "record.hpp"
#include "stamps.hpp"

namespace tapwriter {

using logfolder::plain_name;
using logfolder::sync_folder;

namespace {

bool is_removed(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_nlink == 0;
}

}  // namespace

void sync_dir(Log& log) {
  if (sync_folder(log.dir.get())) {
    resolved(log.troubles, Topic::folder, "syncing the folder again");
  } else {
    trouble(log.troubles, Topic::folder,
            "cannot sync folder " + log.settings.folder + ": " + std::strerror(errno));
  }
}

// The file being written, or the whole folder, removed under the writer (rm -r on the folder):
// said, and the folder made again so that the stream goes on into a new file there.
void notice_removal(Log& log) {
  if (log.file && is_removed(log.file->fd.get())) {
    tell(path_of(log, plain_name(log.file->stem)) + " was removed while being written: the " +
         std::to_string(log.file->size - log.file->synced) +
         " bytes written into it since its last sync are lost");
    log.made.erase(log.file->stem);
    log.file.reset();
    log.dirty = false;
  }
  if (!is_removed(log.dir.get())) return;
  if (!make_folder(log.settings.folder)) {
    trouble(log.troubles, Topic::folder,
            "folder " + log.settings.folder + " was removed and cannot be made again: " +
                std::strerror(errno) + "; trying again");
    return;
  }
  const Fd again(open(log.settings.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The same descriptor number: the compressor holds it too.
  if (!again.is_open() || dup3(again.get(), log.dir.get(), O_CLOEXEC) == -1) return;
  tell("folder " + log.settings.folder + " was removed while being written; made it again");
  for (const std::string& stem : log.made) log.compressor.forget(stem);
  log.made.clear();
  forget_kept(log);
  log.newest_closed.clear();
  Hold hold = hold_folder(log.dir.get());
  if (hold.taken_by_other) tell(held_message(log.settings.folder, hold.holder));
  log.lock = std::move(hold.lock);
  logfolder::rewrite_record(log.dir.get(), log.made);
}

void sync_data(Log& log, double now, Due due) {
  if (due == Due::periodic) log.last_sync = now;
  notice_removal(log);
  if (!log.file || !log.dirty) return;
  sync_times(log);
  // The data's sync is the one a power cut waits for: the next is due from it, and begins
  // as early as the times' sync took this time.
  if (due == Due::periodic) {
    log.last_sync = tapline::monotonic_seconds();
    log.sync_lead = log.last_sync - now;
  }
  if (fdatasync(log.file->fd.get()) == 0) {
    log.dirty = false;
    log.file->synced = log.file->size;
    ++log.figures.syncs;
    resolved(log.troubles, Topic::sync, "syncing " + plain_name(log.file->stem) + " again");
  } else {
    trouble(log.troubles, Topic::sync,
            "cannot sync " + path_of(log, plain_name(log.file->stem)) + ": " +
                std::strerror(errno) + "; trying again");
  }
}

}  // namespace tapwriter
