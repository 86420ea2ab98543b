#include "lock.hpp"

#include <poll.h>
#include <unistd.h>

#include <charconv>

#include "folder.hpp"
#include "names.hpp"

namespace logfolder {
namespace {

// The holder writes its id just after it takes the lock: one that asks in between waits this
// long for it.
constexpr int holder_id_tries = 20;
constexpr int holder_id_wait_ms = 10;

}  // namespace

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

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

Holder probe_folder(int dir) {
  Holder holder;
  const Fd lock(openat(dir, lock_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lock.is_open()) return holder;
  struct flock whole = whole_file(F_WRLCK);
  if (fcntl(lock.get(), F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK) {
    holder.held = true;
    holder.pid = holder_in(lock.get());
  }
  return holder;
}

}  // namespace logfolder
