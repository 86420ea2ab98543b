#include "output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "posix_basics.hpp"

namespace tapline {
namespace {

constexpr double sync_interval = 1.0;

int synced_fd = -1;  // the output, once known to be a regular file
bool checked = false;
bool dirty = false;
double last_sync = 0;

void note_output(std::FILE* out) {
  if (checked) return;
  checked = true;
  struct stat info {};
  const int fd = fileno(out);
  if (fd != -1 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) synced_fd = fd;
  last_sync = monotonic_seconds();
}

[[noreturn]] void fail_output() {
  std::fprintf(stderr, "ERROR Writing output failed: %s\n", std::strerror(errno));
  sync_output();  // what did get written
  std::exit(-1);
}

}  // namespace

void write_pass(const std::uint16_t* registers, int count, std::FILE* out) {
  note_output(out);
  for (int i = 0; i < count; ++i) {
    if (std::putc(registers[i] >> 8, out) == EOF || std::putc(registers[i] & 0xFF, out) == EOF) {
      fail_output();
    }
  }
  // The controller has already forgotten these bytes; do not leave them in our buffer.
  if (std::fflush(out) == EOF) fail_output();
  dirty = synced_fd != -1;
  sync_output_if_due();
}

void sync_output_if_due() {
  if (dirty && monotonic_seconds() - last_sync >= sync_interval) sync_output();
}

void sync_output() {
  if (!dirty) return;
  const int saved = errno;
  // A failure here cannot be put right: the bytes are in the file as far as tapline can tell.
  fdatasync(synced_fd);
  dirty = false;
  last_sync = monotonic_seconds();
  errno = saved;
}

}  // namespace tapline
