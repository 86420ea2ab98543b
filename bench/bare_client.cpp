// The least a client can do to drain a port: one write per request, blocking reads of the
// known reply length, no checks, one write of the data per pass. Run against the simulator
// beside tapline, it shows what the pseudo-terminal and the scheduler cost any client, so that
// tapline's own share of the line's time and of the CPU can be told apart from theirs.
//
// Usage: bare-client DEVICE PORT BAUD (PORT 0 or 1)
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
  }
  return crc;
}

void must(bool ok) {
  if (!ok) {
    std::perror("bare-client");
    std::exit(1);
  }
}

void send_read(int fd, std::uint16_t address, std::uint16_t quantity) {
  std::array<std::uint8_t, 8> frame{1,
                                    3,
                                    static_cast<std::uint8_t>(address >> 8U),
                                    static_cast<std::uint8_t>(address),
                                    static_cast<std::uint8_t>(quantity >> 8U),
                                    static_cast<std::uint8_t>(quantity)};
  const std::uint16_t crc = crc16(frame.data(), 6);
  frame[6] = static_cast<std::uint8_t>(crc);
  frame[7] = static_cast<std::uint8_t>(crc >> 8U);
  must(write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()));
}

void read_exactly(int fd, std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    must(got > 0);
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

speed_t speed_of(long baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      std::fputs("bare-client: unsupported baud rate\n", stderr);
      std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bare-client DEVICE PORT BAUD\n", stderr);
    return 2;
  }
  const std::uint16_t count_register = std::atoi(argv[2]) == 1 ? 0x0406 : 0x0306;
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  must(fd >= 0);
  termios line{};
  must(tcgetattr(fd, &line) == 0);
  cfmakeraw(&line);  // 8N1, blocking reads that return what has arrived
  line.c_cflag |= CSTOPB | CLOCAL | CREAD;
  must(cfsetspeed(&line, speed_of(std::atol(argv[3]))) == 0);
  must(tcsetattr(fd, TCSANOW, &line) == 0);

  std::array<std::uint8_t, 5 + 128> reply{};
  for (;;) {
    send_read(fd, count_register, 1);
    read_exactly(fd, reply.data(), 7);
    const int count = reply[3] << 8U | reply[4];
    if (count < 2) continue;
    const int registers = std::min(count, 128) / 2;
    send_read(fd, static_cast<std::uint16_t>(count_register + 1),
              static_cast<std::uint16_t>(registers));
    read_exactly(fd, reply.data(), 5 + 2 * static_cast<std::size_t>(registers));
    const auto size = static_cast<ssize_t>(2 * registers);
    must(write(STDOUT_FILENO, reply.data() + 3, static_cast<std::size_t>(size)) == size);
  }
}
