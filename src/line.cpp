#include "line.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <linux/tty_flags.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "posix_basics.hpp"

namespace tapline {
namespace {

struct flock one_byte(off_t byte, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

// Waits only where the caller asked it to (F_OFD_SETLKW).
bool lock_byte(int fd, off_t byte, short type, int command) {
  struct flock range = one_byte(byte, type);
  int rc = 0;
  while ((rc = fcntl(fd, command, &range)) == -1 && errno == EINTR) {
  }
  return rc == 0;
}

// The rate the line runs at, if it is one tapline accepts.
long rate_of(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) == -1) return 0;  // connecting will say why
  constexpr std::array<std::pair<speed_t, long>, 5> rates{
      {{B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}}};
  const speed_t speed = cfgetospeed(&settings);
  const auto* in_use = std::find_if(rates.begin(), rates.end(),
                                    [&](const auto& rate) { return rate.first == speed; });
  return in_use == rates.end() ? 0 : in_use->second;
}

// A USB adapter holds received bytes for up to its latency timer (16 ms on FTDI) unless the
// driver is in low-latency mode, and every pass waits for two replies. Any user may ask for it;
// a driver that cannot (a pty, a built-in UART) or will not is fine as it is. It stays on when
// tapline ends: the other port's tapline may still be running.
void ask_low_latency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == -1) return;
  if ((static_cast<unsigned>(serial.flags) & ASYNC_LOW_LATENCY) != 0) return;
  serial.flags = static_cast<int>(static_cast<unsigned>(serial.flags) | ASYNC_LOW_LATENCY);
  ioctl(fd, TIOCSSERIAL, &serial);
}

bool same_inode(int a, int b) {
  struct stat first {};
  struct stat second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

dev_t numbers_of(int fd) {
  struct stat device {};
  return fstat(fd, &device) == 0 ? device.st_rdev : 0;
}

}  // namespace

DeviceLocks::DeviceLocks(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}

DeviceLocks::DeviceLocks(DeviceLocks&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DeviceLocks& DeviceLocks::operator=(DeviceLocks&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DeviceLocks::~DeviceLocks() {
  if (fd_ != -1) close(fd_);
}

bool DeviceLocks::share() const {
  int rc = 0;
  while ((rc = flock(fd_, LOCK_SH | LOCK_NB)) == -1 && errno == EINTR) {
  }
  return rc == 0;
}

bool DeviceLocks::claim_port(int port) const {
  if (lock_byte(fd_, claim_byte(port), F_WRLCK, F_OFD_SETLK)) return true;
  if (errno == EACCES) errno = EAGAIN;  // both mean "held by someone else"
  return false;
}

bool DeviceLocks::claimed_elsewhere(int port) const {
  struct flock range = one_byte(claim_byte(port), F_WRLCK);
  return fcntl(fd_, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// A plain lock on the turn would not be fair: the tapline that just let it go asks again at
// once, while the waiter is still being woken, and mostly wins. So a tapline first takes the
// gate, and keeps it while it waits for the turn. The one that just ended its turn then waits
// at the gate, and the waiter, alone in asking for the turn, gets it.
void DeviceLocks::take_turn() const {
  if (fd_ == -1) return;
  lock_byte(fd_, gate_byte, F_WRLCK, F_OFD_SETLKW);
  lock_byte(fd_, turn_byte, F_WRLCK, F_OFD_SETLKW);
  lock_byte(fd_, gate_byte, F_UNLCK, F_OFD_SETLK);
}

void DeviceLocks::end_turn() const {
  if (fd_ == -1) return;
  lock_byte(fd_, turn_byte, F_UNLCK, F_OFD_SETLK);
}

namespace {

OpenResult open_gateway(Link& link) {
  OpenResult result{.outcome = Opened::cannot_open};
  const std::vector<GatewayAddress> addresses = resolve(*link.gateway, result.lookup_error);
  if (addresses.empty()) {
    // A name the resolver cannot answer for now (no DNS server) is not an unknown one.
    result.outcome = result.lookup_error == EAI_NONAME || result.lookup_error == EAI_NODATA
                         ? Opened::unknown_host
                         : Opened::cannot_open;
    result.error = result.lookup_error == EAI_SYSTEM ? errno : 0;
    return result;
  }
  for (const GatewayAddress& address : addresses) {
    result.gateway_addresses.push_back(address.text);
  }
  for (const GatewayAddress& address : addresses) {
    result.gateway_address = address.text;
    // Claimed before connecting: a second tapline for the port never reaches the gateway.
    GatewayClaim claim;
    if (!claim.take(claim_key(address, link.name.port))) {
      result.outcome = errno == EADDRINUSE ? Opened::port_taken : Opened::lock_failed;
      result.error = errno;
      return result;
    }
    const int socket = connect_within(address, gateway_connect_timeout, link.on_signal);
    if (socket == -1) {
      result.error = errno;
      continue;  // the next address, if any
    }
    modbus_set_socket(link.ctx, socket);
    link.claim = std::move(claim);
    link.last_heard = monotonic_seconds();
    result.outcome = Opened::ready;
    return result;
  }
  return result;
}

}  // namespace

modbus_t* new_context(const StartPlan& plan) {
  modbus_t* ctx = plan.gateway
                      ? modbus_new_tcp_pi(plan.gateway->host.c_str(), plan.gateway->service.c_str())
                      : modbus_new_rtu(plan.device.c_str(), static_cast<int>(plan.baud), 'N', 8, 2);
  if (ctx == nullptr) return nullptr;
  modbus_set_debug(ctx, 0);
  modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
  // A gateway passes the unit on to the bus; the library's TCP default, 255, is not ours.
  modbus_set_slave(ctx, 1);
  if (plan.gateway) {
    const double whole = std::floor(gateway_response_timeout);
    modbus_set_response_timeout(
        ctx, static_cast<std::uint32_t>(whole),
        static_cast<std::uint32_t>((gateway_response_timeout - whole) * 1e6));
  }
  return ctx;
}

OpenResult open_line(Link& link, Opening opening) {
  close_line(link);
  if (link.gateway) return open_gateway(link);
  DeviceLocks device{std::string(link.name.device)};
  if (!device.is_open()) return {.outcome = Opened::cannot_open, .error = errno};
  OpenResult result{.outcome = Opened::ready, .line = numbers_of(device.fd())};
  if (!device.share()) {
    result.outcome = errno == EWOULDBLOCK ? Opened::held_elsewhere : Opened::lock_failed;
    result.error = errno;
    return result;
  }
  if (!device.claim_port(link.name.port)) {
    result.outcome = errno == EAGAIN ? Opened::port_taken : Opened::lock_failed;
    result.error = errno;
    return result;
  }
  // The line has one rate, which the tapline on the other port has set: asking for another
  // would garble that tapline's exchanges as well as this one's.
  if (opening == Opening::first && device.claimed_elsewhere(1 - link.name.port)) {
    const long rate = rate_of(device.fd());
    if (rate != 0 && rate != link.name.baud) {
      result.outcome = Opened::other_rate;
      result.rate_in_use = rate;
      return result;
    }
  }
  if (modbus_connect(link.ctx) == -1) {
    result.outcome = Opened::cannot_open;
    result.error = errno;
    return result;
  }
  // The claim must be on the device that was connected: the path may have come to lead
  // elsewhere in between (a re-plugged adapter, a re-pointed link).
  if (!same_inode(device.fd(), modbus_get_socket(link.ctx))) {
    modbus_close(link.ctx);
    result.outcome = Opened::moved;
    return result;
  }
  ask_low_latency(device.fd());
  link.device = std::move(device);
  return result;
}

bool line_open(const Link& link) {
  return link.gateway ? modbus_get_socket(link.ctx) != -1 : link.device.is_open();
}

void close_line(Link& link) {
  // Closed before any new connection: the library would leak a socket it still holds, and the
  // gateway a connection slot.
  if (modbus_get_socket(link.ctx) != -1) modbus_close(link.ctx);
  link.device = DeviceLocks();
  link.claim = GatewayClaim();
}

}  // namespace tapline
