#include "sim_fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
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

Bytes hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  return bytes;
}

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
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + first;
  while (got.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    std::array<std::uint8_t, 512> buffer{};
    const ssize_t n = read(fd_, buffer.data(), std::min(buffer.size(), size - got.size()));
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error_ = errno;
      break;
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    deadline = std::chrono::steady_clock::now() + quiet;
  }
  return got;
}

}  // namespace testsupport
