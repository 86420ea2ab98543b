// What the tests of the simulator and of tapline against it share: the simulator's options for
// a quick run, frames written as hex, and a raw client end of the line.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "controller.hpp"
#include "faults.hpp"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Answers at once rather than at line timing, with the given buffer for each port.
tapsim::Options unpaced(std::size_t buffer_limit = 4096);

// "01 03 02 00 05" -> bytes; the other way is tapsim::hex_bytes.
Bytes hex(const std::string& text);

// A fault kind's name as a test name: "hangup-after-reply" -> "hangup_after_reply".
std::string fault_test_name(tapsim::Fault fault);

// size bytes in a pattern that does not repeat within 256.
Bytes pattern(std::size_t size, std::uint8_t first = 0);

// Reads from fd until `size` bytes have come, or nothing more comes for `quiet` once something
// has, or nothing at all within `first`. End of file or an error stops it: `eof` and `error`
// (an errno) then tell.
Bytes receive_from(int fd, std::size_t size, std::chrono::milliseconds first,
                   std::chrono::milliseconds quiet, bool& eof, int& error);

// The client's end of the line, opened raw as a Modbus master would (8N2 at the given rate).
class RawLine {
 public:
  explicit RawLine(const std::string& path, speed_t speed = B19200);  // throws std::system_error
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;
  ~RawLine();

  int fd() const { return fd_; }

  // write(2)'s result for the whole frame (-1 with errno on failure).
  ssize_t send(const Bytes& frame) const;

  // Reads until `size` bytes have come, or nothing more comes for `quiet` once something has,
  // or nothing at all within `first`. End of file stops it too (eof() then tells).
  Bytes receive(std::size_t size, std::chrono::milliseconds first = 1000ms,
                std::chrono::milliseconds quiet = 30ms);

  // Whatever else arrives within `wait`.
  Bytes extra(std::chrono::milliseconds wait = 30ms) { return receive(4096, wait, wait); }

  bool eof() const { return eof_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  int error_ = 0;
};

// A Modbus TCP client's connection, raw: what it sends and gets is byte for byte on the test.
class RawSocket {
 public:
  // host is numeric ("127.0.0.1", "::1"). Throws std::system_error if it cannot connect.
  RawSocket(const std::string& host, std::uint16_t port);
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  int fd() const { return fd_; }
  ssize_t send(const Bytes& frame) const;  // send(2)'s result, without SIGPIPE
  Bytes receive(std::size_t size, std::chrono::milliseconds first = 1000ms,
                std::chrono::milliseconds quiet = 30ms) {
    return receive_from(fd_, size, first, quiet, eof_, error_);
  }
  Bytes extra(std::chrono::milliseconds wait = 30ms) { return receive(4096, wait, wait); }
  bool eof() const { return eof_; }
  int error() const { return error_; }  // ECONNRESET after a reset
  bool closed() const { return eof_ || error_ != 0; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  int error_ = 0;
};

// Whether something listens on the loopback port: a connection is accepted (and closed).
bool accepts_connections(const std::string& host, std::uint16_t port);

}  // namespace testsupport
