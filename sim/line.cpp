#include "line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tapsim::detail {
namespace {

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

std::optional<speed_t> speed_constant(unsigned baud) {
  for (const auto& [constant, rate] : speeds) {
    if (rate == baud) return constant;
  }
  return std::nullopt;
}

void make_raw_8n2(termios& settings, speed_t speed) {
  cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
  settings.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
}

}  // namespace

Pty open_pty() {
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
  pty.own_slave = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (pty.own_slave == -1) {
    const int saved = errno;
    close(pty.master);
    errno = saved;
    throw_errno("open " + pty.slave_path);
  }
  // Raw from the start: with the default cooked settings the slave would echo our replies back
  // into the master until a client configured the line.
  termios settings{};
  if (tcgetattr(pty.own_slave, &settings) == 0) {
    make_raw_8n2(settings, B19200);
    tcsetattr(pty.own_slave, TCSANOW, &settings);
  }
  return pty;
}

void close_pty(Pty& pty) {
  if (pty.master >= 0) close(pty.master);
  if (pty.own_slave >= 0) close(pty.own_slave);
  pty.master = -1;
  pty.own_slave = -1;
}

int open_device(const std::string& path, int baud) {
  const auto speed = speed_constant(static_cast<unsigned>(baud));
  if (baud <= 0 || !speed) {
    throw std::invalid_argument("--baud " + std::to_string(baud) + ": not a rate the host knows");
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd == -1) {
    throw std::invalid_argument("cannot open device " + path + ": " + std::strerror(errno));
  }
  termios settings{};
  if (tcgetattr(fd, &settings) == -1) {
    const int saved = errno;
    close(fd);
    throw std::invalid_argument("device " + path +
                                " is not a serial line: " + std::strerror(saved));
  }
  make_raw_8n2(settings, *speed);
  if (tcsetattr(fd, TCSANOW, &settings) == -1) {
    const int saved = errno;
    close(fd);
    throw std::invalid_argument("cannot configure device " + path + ": " + std::strerror(saved));
  }
  tcflush(fd, TCIOFLUSH);
  return fd;
}

std::optional<LineSettings> read_line_settings(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) == -1) return std::nullopt;
  LineSettings line{0, 8, 'N', 1};
  const speed_t speed = cfgetospeed(&settings);
  for (const auto& [constant, rate] : speeds) {
    if (constant == speed) line.baud = rate;
  }
  switch (settings.c_cflag & CSIZE) {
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
  if ((settings.c_cflag & PARENB) != 0) line.parity = (settings.c_cflag & PARODD) != 0 ? 'O' : 'E';
  line.stop_bits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return line;
}

void point_link(const std::string& link, const std::string& target) {
  static std::atomic<unsigned> serial{0};
  const std::string temporary =
      link + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) == -1) throw_errno("symlink " + temporary);
  if (rename(temporary.c_str(), link.c_str()) == -1) {
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    throw_errno("rename " + temporary + " to " + link);
  }
}

void remove_link(const std::string& link) {
  struct stat info {};
  if (lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) unlink(link.c_str());
}

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec add_seconds(timespec base, double seconds) {
  const double whole = std::floor(seconds);
  auto nanoseconds = base.tv_nsec + static_cast<long>((seconds - whole) * 1e9);
  base.tv_sec += static_cast<time_t>(whole);
  while (nanoseconds >= 1'000'000'000L) {
    nanoseconds -= 1'000'000'000L;
    ++base.tv_sec;
  }
  while (nanoseconds < 0) {
    nanoseconds += 1'000'000'000L;
    --base.tv_sec;
  }
  base.tv_nsec = nanoseconds;
  return base;
}

double to_seconds(timespec time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

bool reached(timespec deadline, timespec now) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace tapsim::detail
