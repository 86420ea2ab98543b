/*
 * Gives the simulator's tests their options, byte patterns and raw client ends, over a terminal or
 * over TCP. RawLine and RawSocket each own one descriptor and share receive_from(), which waits
 * with poll() and so works on the non-blocking line and the blocking socket alike. It sets the eof
 * and error flags but never clears them, so they tell of the whole life of a connection, not just
 * the last receive.
 */
#include "sim_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <system_error>

namespace testsupport {

tapsim::Options unpaced(std::size_t buffer_limit) {
  tapsim::Options options;
  options.pace = false;
  options.buffer_limit = buffer_limit;
  return options;
}

// Blanks separate the bytes and cannot be left out: "0102" is read as one number, 0x0102, and cut
// to 0x02. A group that does not start as a hex number makes std::stoul throw.
Bytes hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  return bytes;
}

// GoogleTest takes only letters, digits and underscores in the names of parameterized tests, hence
// no dashes.
std::string fault_test_name(tapsim::Fault fault) {
  std::string name(tapsim::fault_name(fault));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The step of 7 is odd, so 256 steps pass through all 256 byte values. From first = 0 it runs 0,
// 7, 14 and wraps at index 37, where 259 becomes 3.
Bytes pattern(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return bytes;
}

RawLine::RawLine(const std::string& path, speed_t speed)
    : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  if (fd_ == -1) throw std::system_error(errno, std::generic_category(), "open " + path);
  termios settings{};
  tcgetattr(fd_, &settings);
  // cfmakeraw() sets eight data bits and no parity, and stops echo and line editing from altering
  // frames; CSTOPB then adds the second stop bit, and CLOCAL ignores the modem control lines.
  cfmakeraw(&settings);
  settings.c_cflag |= CSTOPB | CLOCAL | CREAD;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  tcsetattr(fd_, TCSANOW, &settings);
}

RawLine::~RawLine() {
  if (fd_ >= 0) close(fd_);
}

ssize_t RawLine::send(const Bytes& frame) const {
  return write(fd_, frame.data(), frame.size());
}

Bytes RawLine::receive(std::size_t size, std::chrono::milliseconds first,
                       std::chrono::milliseconds quiet) {
  return receive_from(fd_, size, first, quiet, eof_, error_);
}

Bytes receive_from(int fd, std::size_t size, std::chrono::milliseconds first,
                   std::chrono::milliseconds quiet, bool& eof, int& error) {
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + first;
  while (got.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The cast above drops the fraction of a millisecond: with 4.6 ms left, count() is 4 and
    // poll() waits up to 5, past the deadline rather than waking just short of it.
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    std::array<std::uint8_t, 512> buffer{};
    const ssize_t n = read(fd, buffer.data(), std::min(buffer.size(), size - got.size()));
    if (n == 0) {
      eof = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = errno;
      break;
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    // From the first bytes on, each arrival restarts the shorter quiet wait, so `first` bounds
    // only the wait for the start of an answer.
    deadline = std::chrono::steady_clock::now() + quiet;
  }
  return got;
}

namespace {

// A connected TCP socket to the numeric host and port, or -1 with errno.
int connect_to(const std::string& host, std::uint16_t port) {
  // Both views lie over the same storage, which is large enough for either family; the first one
  // that parses the host sets family, port and size.
  sockaddr_storage address{};
  socklen_t size = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    size = sizeof v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    size = sizeof v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == -1) {
    // close() may change errno, and the caller reports the one from connect().
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  const int on = 1;
  // Sends small frames at once instead of letting Nagle's algorithm hold them back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

RawSocket::RawSocket(const std::string& host, std::uint16_t port) : fd_(connect_to(host, port)) {
  if (fd_ == -1) {
    throw std::system_error(errno, std::generic_category(),
                            "connect " + host + " port " + std::to_string(port));
  }
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) close(fd_);
}

ssize_t RawSocket::send(const Bytes& frame) const {
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE would end the test
  // program. The leading :: picks the system call over this method.
  return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
}

bool accepts_connections(const std::string& host, std::uint16_t port) {
  const int fd = connect_to(host, port);
  if (fd == -1) return false;
  close(fd);
  return true;
}

}  // namespace testsupport
