// Preloaded into tapline by the low-latency tests: a pseudo-terminal answers TIOCGSERIAL and
// TIOCSSERIAL as a USB serial driver would, and every such call is written down.
//   TAPLINE_TEST_SERIAL_RECORD  file to append one line a call to: "get <flags>", "set <flags>"
//                               or "refused <flags>" (flags in hex)
//   TAPLINE_TEST_SERIAL_FLAGS   the driver's flags before the first set (strtoul, base 0)
//   TAPLINE_TEST_SERIAL_REFUSE  "EPERM" or "EINVAL": refuse every set with that error
// Only descriptors the real driver answers with ENOTTY are faked, so nothing else changes.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction real_ioctl() {
  static const auto next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  return next;
}

unsigned& driver_flags() {
  static unsigned flags = [] {
    const char* initial = std::getenv("TAPLINE_TEST_SERIAL_FLAGS");
    return initial == nullptr ? 0U : static_cast<unsigned>(std::strtoul(initial, nullptr, 0));
  }();
  return flags;
}

int refusal() {
  const char* refuse = std::getenv("TAPLINE_TEST_SERIAL_REFUSE");
  if (refuse == nullptr) return 0;
  if (std::strcmp(refuse, "EPERM") == 0) return EPERM;
  if (std::strcmp(refuse, "EINVAL") == 0) return EINVAL;
  return 0;
}

void record(const char* what, unsigned flags) {
  const char* path = std::getenv("TAPLINE_TEST_SERIAL_RECORD");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd == -1) return;
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%s %#x\n", what, flags);
  if (length > 0) {
    [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<std::size_t>(length));
  }
  close(fd);
}

// What the driver answers; -1 with errno set on a refusal.
int fake_serial(unsigned long request, serial_struct* serial) {
  if (request == TIOCGSERIAL) {
    *serial = serial_struct{};
    serial->type = PORT_16550A;
    serial->flags = static_cast<int>(driver_flags());
    record("get", driver_flags());
    return 0;
  }
  const auto asked = static_cast<unsigned>(serial->flags);
  if (const int error = refusal(); error != 0) {
    record("refused", asked);
    errno = error;
    return -1;
  }
  driver_flags() = asked;
  record("set", asked);
  return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  const int rc = real_ioctl()(fd, request, argument);
  if (rc == -1 && errno == ENOTTY && (request == TIOCGSERIAL || request == TIOCSSERIAL) &&
      isatty(fd) == 1) {
    return fake_serial(request, static_cast<serial_struct*>(argument));
  }
  return rc;
}
