/*
 * Provides the serial line the simulator talks over, either a real device or a pseudo-terminal it
 * creates itself, set to raw 8N2. The constructor opens it; after that bytes go out through write,
 * and wait_until_read watches whether the client has taken them. For a pseudo-terminal, hang_up
 * swaps in a new pair and closes the old one, and an optional symbolic link gives clients a steady
 * path across such swaps. Both the pair and the link are released in the destructor.
 */
#include "line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace tapsim {
namespace {

// Reads errno on entry, so callers that clean up first must save it and put it back before
// calling.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

constexpr std::array<std::pair<speed_t, unsigned>, 24> speeds{{
    {B50, 50},         {B75, 75},         {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},       {B300, 300},         {B600, 600},
    {B1200, 1200},     {B1800, 1800},     {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},     {B57600, 57600},
    {B115200, 115200}, {B230400, 230400}, {B460800, 460800},   {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000},
}};

std::optional<speed_t> speed_constant(int baud) {
  for (const auto& [constant, rate] : speeds) {
    // The sign is tested before the cast; otherwise a negative rate would turn into a large
    // unsigned one.
    if (baud > 0 && rate == static_cast<unsigned>(baud)) return constant;
  }
  return std::nullopt;
}

void make_raw_8n2(termios& settings, speed_t speed) {
  cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
  settings.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
  // Software flow control has to be off because frames are binary: the bytes 0x11 and 0x13 would
  // be swallowed as XON and XOFF.
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
}

int open_device(const std::string& path, int baud) {
  const auto speed = speed_constant(baud);
  if (!speed) throw std::invalid_argument(path + ": " + std::to_string(baud) + " baud is unknown");
  // O_NONBLOCK keeps open() from waiting for a carrier signal, and O_NOCTTY keeps the device from
  // becoming the process's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd == -1) throw std::invalid_argument(path + ": " + std::strerror(errno));
  termios settings{};
  if (tcgetattr(fd, &settings) == -1) {
    // close() may overwrite errno, so the cause is saved before it.
    const int saved = errno;
    close(fd);
    throw std::invalid_argument(path + ": not a serial line: " + std::strerror(saved));
  }
  make_raw_8n2(settings, *speed);
  if (tcsetattr(fd, TCSANOW, &settings) == -1) {
    const int saved = errno;
    close(fd);
    throw std::invalid_argument(path + ": cannot be configured: " + std::strerror(saved));
  }
  // Discards bytes received or queued before the line was configured, so they are not taken for
  // the start of a request.
  tcflush(fd, TCIOFLUSH);
  return fd;
}

bool is_symlink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

bool known_rate(int baud) {
  return speed_constant(baud).has_value();
}

Line::Line(const std::string& device, int baud) : on_device_(!device.empty()) {
  if (on_device_) {
    pty_.master = open_device(device, baud);
    pty_.slave_path = device;
  } else {
    pty_ = open_pty();
  }
}

Line::~Line() {
  close_pty(pty_);
  remove_link();
}

void Line::keep_link(const std::string& link) {
  struct stat info {};
  // lstat looks at the link itself, so a link that points nowhere still counts as a link and is
  // replaced. A regular file or directory at that path is refused.
  if (lstat(link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
    throw std::invalid_argument(link + ": exists and is not a symbolic link; not replacing it");
  }
  link_ = link;
  try {
    point_link(pty_.slave_path);
  } catch (const std::system_error& error) {
    throw std::invalid_argument(link + ": " + error.code().message());
  }
}

Line::Pty Line::open_pty() {
  Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (pty.master == -1) throw_errno("posix_openpt");
  std::array<char, 128> name{};
  if (grantpt(pty.master) == -1 || unlockpt(pty.master) == -1 ||
      ptsname_r(pty.master, name.data(), name.size()) != 0) {
    const int saved = errno;
    close(pty.master);
    errno = saved;
    throw_errno("pseudo-terminal slave");
  }
  pty.slave_path = name.data();
  // The slave end is held open for the life of the pair. Otherwise the master would report a
  // hang-up whenever the last client closed the line. It also lets wait_until_read see the
  // client's input queue.
  pty.own_slave = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (pty.own_slave == -1) {
    const int saved = errno;
    close(pty.master);
    errno = saved;
    throw_errno("open " + pty.slave_path);
  }
  // Raw from the start: with the default cooked settings the slave would echo our replies back
  // into the master until a client configured the line.
  termios attributes{};
  if (tcgetattr(pty.own_slave, &attributes) == 0) {
    make_raw_8n2(attributes, B19200);
    tcsetattr(pty.own_slave, TCSANOW, &attributes);
  }
  return pty;
}

void Line::close_pty(Pty& pty) {
  if (pty.master >= 0) close(pty.master);
  if (pty.own_slave >= 0) close(pty.own_slave);
  pty.master = -1;
  pty.own_slave = -1;
}

std::optional<LineSettings> Line::settings() const {
  termios attributes{};
  // On Linux the master end of a pseudo-terminal reports the slave's settings, so this shows what
  // the client configured.
  if (tcgetattr(pty_.master, &attributes) == -1) return std::nullopt;
  // The rate stays 0 when the speed is not in the table, and the caller gets that 0 instead of an
  // empty result.
  LineSettings line{0, 8, 'N', 1};
  const speed_t speed = cfgetospeed(&attributes);
  for (const auto& [constant, rate] : speeds) {
    if (constant == speed) line.baud = rate;
  }
  switch (attributes.c_cflag & CSIZE) {
    case CS5:
      line.data_bits = 5;
      break;
    case CS6:
      line.data_bits = 6;
      break;
    case CS7:
      line.data_bits = 7;
      break;
    default:
      line.data_bits = 8;
      break;
  }
  if ((attributes.c_cflag & PARENB) != 0)
    line.parity = (attributes.c_cflag & PARODD) != 0 ? 'O' : 'E';
  line.stop_bits = (attributes.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return line;
}

// Returns how many bytes were taken, which may be fewer than given. The half second is counted
// from the start and not renewed by progress. A stop request ends the wait early and leaves error
// untouched, so a short count with no error means stopping.
std::size_t Line::write(std::span<const std::uint8_t> bytes, int stop_fd,
                        std::string& error) const {
  std::size_t done = 0;
  const timespec give_up = add_seconds(monotonic_now(), 0.5);
  while (done < bytes.size()) {
    const ssize_t n = ::write(pty_.master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == EAGAIN && !reached(give_up, monotonic_now())) {
      std::array<pollfd, 2> fds{{{pty_.master, POLLOUT, 0}, {stop_fd, POLLIN, 0}}};
      poll(fds.data(), fds.size(), 10);
      if (fds[1].revents != 0) break;
      continue;
    }
    error = n == -1 ? std::strerror(errno) : "line full";
    break;
  }
  return done;
}

// Infers that the client has read the reply from the slave's input queue: it must first be seen
// filled and then empty. A request arriving on the master also proves it. The result is a phrase
// for the trace, empty when stopping or when the queue cannot be queried; left_unread is set only
// after a full second.
std::string Line::wait_until_read(const Waiter& waiter, bool& left_unread) const {
  left_unread = false;
  const double begin = to_seconds(monotonic_now());
  bool seen = false;  // the reply reached the slave's input queue (it takes a moment)
  for (;;) {
    int unread = 0;
    if (pty_.own_slave >= 0 && ioctl(pty_.own_slave, FIONREAD, &unread) == -1) return "";
    if (unread > 0) seen = true;
    const double elapsed = to_seconds(monotonic_now()) - begin;
    if (unread == 0 && seen) return "reply read; next request not yet sent";
    pollfd next{pty_.master, POLLIN, 0};
    if (poll(&next, 1, 0) > 0) return "reply read; next request already sent";
    // The reply was never seen in the queue: read at once, or not there yet. On a loaded
    // machine it can take tens of milliseconds to get there, so only a longer quiet says read.
    if (unread == 0 && elapsed > 0.3) return "reply read";
    if (elapsed > 1.0) {
      left_unread = true;
      return "reply not read within 1 s";
    }
    if (waiter.stopping()) return "";
    // Yields for the first 5 ms to catch a quick reader closely, then sleeps 0.2 ms a round to
    // spare the processor.
    if (elapsed > 0.005) {
      waiter.wait_for(0.0002, false);
    } else {
      std::this_thread::yield();
    }
  }
}

// The order matters: the new pair is open and taking_over has its path before the old one closes,
// so a client that reconnects on seeing the hang-up finds the new line. If no new pair can be
// opened, the exception leaves the old one in use.
void Line::hang_up(const std::function<void(const std::string& path)>& taking_over) {
  Pty fresh = open_pty();
  taking_over(fresh.slave_path);
  Pty old = std::exchange(pty_, fresh);
  close_pty(old);  // the client sees the hang-up from here on
}

// rename() replaces the link in one step, so a client opening it gets the old path or the new one
// and never a missing file. The process id and counter keep temporary names apart between
// processes and calls, and the unlink clears one left by an earlier process with the same id.
void Line::point_link(const std::string& path) const {
  if (link_.empty()) return;
  static std::atomic<unsigned> serial{0};
  const std::string temporary =
      link_ + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  unlink(temporary.c_str());
  if (symlink(path.c_str(), temporary.c_str()) == -1) throw_errno("symlink " + temporary);
  if (rename(temporary.c_str(), link_.c_str()) == -1) {
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    throw_errno("rename " + temporary + " to " + link_);
  }
}

void Line::remove_link() const {
  // Checked again at the end, so a regular file that has since taken the link's place is left
  // alone.
  if (!link_.empty() && is_symlink(link_)) unlink(link_.c_str());
}

}  // namespace tapsim
