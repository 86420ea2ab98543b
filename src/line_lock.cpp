#include "line_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tapline {
namespace {

constexpr mode_t everyone_may_lock = 0666;

// Open-file-description locks belong to this descriptor, not to the process, and are not
// shared with a child; every fcntl here waits only where the caller asked it to.
struct flock one_byte(off_t byte, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

bool lock_byte(int fd, off_t byte, short type, int command) {
  struct flock range = one_byte(byte, type);
  int rc = 0;
  while ((rc = fcntl(fd, command, &range)) == -1 && errno == EINTR) {
  }
  return rc == 0;
}

int open_lock_file(const std::string& path) {
  for (;;) {
    // Not O_CREAT: a sticky directory refuses O_CREAT on another user's file.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd != -1 || errno != ENOENT) return fd;
    // Made under a name of its own and linked into place once everyone may open it, so that
    // no tapline of another user ever finds it with this one's umask.
    std::string draft = path + ".XXXXXX";
    const int created = mkostemp(draft.data(), O_CLOEXEC);
    if (created == -1) return -1;
    const bool placed =
        fchmod(created, everyone_may_lock) == 0 && link(draft.c_str(), path.c_str()) == 0;
    const int error = errno;
    unlink(draft.c_str());
    if (placed) return created;
    close(created);
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
    // Another tapline placed it first: open that one.
  }
}

}  // namespace

std::string lock_path(dev_t line) {
  return std::string(TAPLINE_LOCK_DIR) + "/tapline-" + std::to_string(major(line)) + "-" +
         std::to_string(minor(line)) + ".lock";
}

LineLock::LineLock(dev_t line) : fd_(open_lock_file(lock_path(line))), line_(line) {}

LineLock::LineLock(LineLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), line_(other.line_) {}

LineLock& LineLock::operator=(LineLock&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    line_ = other.line_;
  }
  return *this;
}

LineLock::~LineLock() {
  if (fd_ != -1) close(fd_);
}

bool LineLock::claim_port(int port) const {
  if (lock_byte(fd_, claim_byte(port), F_WRLCK, F_OFD_SETLK)) return true;
  if (errno == EACCES) errno = EAGAIN;  // both mean "held by someone else"
  return false;
}

bool LineLock::claimed_elsewhere(int port) const {
  struct flock range = one_byte(claim_byte(port), F_WRLCK);
  return fcntl(fd_, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// A plain lock on the turn would not be fair: the tapline that just let it go asks again at
// once, while the waiter is still being woken, and mostly wins. So a tapline first takes the
// gate, and keeps it while it waits for the turn. The one that just ended its turn then waits
// at the gate, and the waiter, alone in asking for the turn, gets it.
void LineLock::take_turn() const {
  lock_byte(fd_, gate_byte, F_WRLCK, F_OFD_SETLKW);
  lock_byte(fd_, turn_byte, F_WRLCK, F_OFD_SETLKW);
  lock_byte(fd_, gate_byte, F_UNLCK, F_OFD_SETLK);
}

void LineLock::end_turn() const {
  lock_byte(fd_, turn_byte, F_UNLCK, F_OFD_SETLK);
}

}  // namespace tapline
