#include "hold.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "names.hpp"

namespace tapwriter {

using logfolder::Fd;
using logfolder::lock_name;
namespace {

// The holder writes its id just after it takes the lock: a second writer that comes in between
// waits this long for it.
constexpr int holder_id_tries = 20;
constexpr int holder_id_wait_ms = 10;

long holder_in(int lock) {
  for (int attempt = 0; attempt < holder_id_tries; ++attempt) {
    char text[32];
    const ssize_t n = pread(lock, text, sizeof text - 1, 0);
    long pid = 0;
    if (n > 0 && std::from_chars(text, text + n, pid).ec == std::errc() && pid > 0) return pid;
    poll(nullptr, 0, holder_id_wait_ms);
  }
  return 0;
}

flock whole_file(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

bool make_folder(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (mkdir(part.c_str(), 0755) == 0) {
      if (chmod(part.c_str(), 0755) == -1) return false;  // the umask may have taken some
    } else if (errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) break;
  }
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
  flock whole = whole_file(F_WRLCK);
  if (fcntl(lock.get(), F_OFD_SETLK, &whole) == -1) {
    if (errno == EAGAIN || errno == EACCES) {
      hold.taken_by_other = true;
      hold.holder = holder_in(lock.get());
    }
    return hold;
  }
  const std::string id = std::to_string(getpid()) + "\n";
  if (ftruncate(lock.get(), 0) == 0) {
    (void)!pwrite(lock.get(), id.data(), id.size(), 0);  // only for the message: no sync
  }
  hold.lock = std::move(lock);
  return hold;
}

Hold probe_folder(int dir) {
  Hold hold;
  const Fd lock(openat(dir, lock_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lock.is_open()) return hold;
  flock whole = whole_file(F_WRLCK);
  if (fcntl(lock.get(), F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK) {
    hold.taken_by_other = true;
    hold.holder = holder_in(lock.get());
  }
  return hold;
}

std::string held_message(const std::string& folder, const Hold& hold) {
  const std::string who = hold.holder > 0 ? "process " + std::to_string(hold.holder)
                                          : "another process (its id unknown)";
  return "folder " + folder + " is held by tapline-writer " + who +
         ": one writer per folder; give each stream a folder of its own";
}

}  // namespace tapwriter
