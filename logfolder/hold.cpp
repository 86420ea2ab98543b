/*
 * Makes the log folder and takes the lock that keeps it to one writer. make_folder comes first, as
 * hold_folder needs a descriptor of the opened folder; held_message words the refusal from the
 * holder id found there.
 */
#include "hold.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lock.hpp"
#include "names.hpp"

namespace tapwriter {

using logfolder::Fd;
using logfolder::lock_name;

bool make_folder(const std::string& path) {
  // "/var/log/x" is made as "/var", "/var/log", then the whole path; starting at 1 skips the
  // root's slash.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (mkdir(part.c_str(), 0755) == 0) {
      // Only for a folder just made: one that existed keeps its mode.
      if (chmod(part.c_str(), 0755) == -1) return false;  // the umask may have taken some
    } else if (errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) break;
  }
  // EEXIST also comes from a plain file of that name, so the end result is checked.
  struct stat info {};
  if (stat(path.c_str(), &info) == -1) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

Hold hold_folder(int dir) {
  Hold hold;
  // Opening an existing lock file, or creating an empty one, changes nothing that is kept.
  Fd lock(openat(dir, lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!lock.is_open()) return hold;
  struct flock whole = logfolder::whole_file(F_WRLCK);
  if (fcntl(lock.get(), F_OFD_SETLK, &whole) == -1) {
    if (errno == EAGAIN || errno == EACCES) {
      hold.taken_by_other = true;
      hold.holder = logfolder::holder_in(lock.get());
    }
    return hold;
  }
  const std::string id = std::to_string(getpid()) + "\n";
  // Emptied before writing, so that holder_in, reading in between, finds no number and tries
  // again.
  if (ftruncate(lock.get(), 0) == 0) {
    (void)!pwrite(lock.get(), id.data(), id.size(), 0);  // only for the message: no sync
  }
  // The lock lasts as long as this descriptor stays open.
  hold.lock = std::move(lock);
  return hold;
}

std::string held_message(const std::string& folder, long holder) {
  const std::string who =
      holder > 0 ? "process " + std::to_string(holder) : "another process (its id unknown)";
  return "folder " + folder + " is held by tapline-writer " + who +
         ": one writer per folder; give each stream a folder of its own";
}

}  // namespace tapwriter
