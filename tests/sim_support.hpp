// Helpers shared by the simulator's tests: a raw client end of the line, hex frames, waiting.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "eventually.hpp"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// "01 03 02 00 05" -> bytes.
inline Bytes hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  return bytes;
}

inline std::string to_hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (const auto byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4U];
    text += digits[byte & 0xFU];
  }
  return text;
}

inline Bytes pattern(std::size_t size, std::uint8_t first = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return bytes;
}

using testsupport::eventually;

// The client's end of the line, opened raw as a Modbus master would (8N2 at the given rate).
class RawLine {
 public:
  explicit RawLine(const std::string& path, speed_t speed = B19200) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ == -1) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios settings{};
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    settings.c_cflag |= CSTOPB | CLOCAL | CREAD;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    tcsetattr(fd_, TCSANOW, &settings);
  }
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;
  ~RawLine() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }

  // write(2)'s result for the whole frame (-1 with errno on failure).
  ssize_t send(const Bytes& frame) const { return write(fd_, frame.data(), frame.size()); }

  // Reads until `size` bytes have come, or nothing more comes for `quiet` once something has,
  // or nothing at all within `first`. End of file stops it too (eof() then tells).
  Bytes receive(std::size_t size, std::chrono::milliseconds first = 1000ms,
                std::chrono::milliseconds quiet = 30ms) {
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + first;
    while (got.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      std::uint8_t buffer[512];
      const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, size - got.size()));
      if (n == 0) {
        eof_ = true;
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        error_ = errno;
        break;
      }
      got.insert(got.end(), buffer, buffer + n);
      deadline = std::chrono::steady_clock::now() + quiet;
    }
    return got;
  }

  // Whatever else arrives within `wait`.
  Bytes extra(std::chrono::milliseconds wait = 30ms) { return receive(4096, wait, wait); }

  bool eof() const { return eof_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  int error_ = 0;
};

}  // namespace simtest
