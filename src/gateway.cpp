/*
 * Looks up a gateway's addresses, claims a controller port behind one of them for this machine,
 * and connects to it within a time limit. resolve gives each address both a binary form, which
 * connect_within uses, and a numeric text, from which claim_key builds the name that
 * GatewayClaim::take binds. The claim lasts as long as its descriptor stays open; a connected
 * descriptor belongs to the caller. Failures come back as return values, with the cause in errno
 * or lookup_error.
 */
#include "gateway.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "posix_basics.hpp"

namespace tapline {
namespace {

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor and drop the claim.
GatewayClaim::GatewayClaim(GatewayClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

GatewayClaim& GatewayClaim::operator=(GatewayClaim&& other) noexcept {
  if (this != &other) {
    // The claim held until now is given up before the other's is taken over.
    if (fd_ != -1) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

GatewayClaim::~GatewayClaim() {
  if (fd_ != -1) close(fd_);
}

bool GatewayClaim::take(const std::string& key) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // The leading NUL puts the name in the abstract namespace; it ends at the length given.
  if (key.size() + 1 > sizeof(name.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Copying from index 1 leaves the zeroed first byte as the leading NUL, which the size check
  // above has counted.
  std::memcpy(&name.sun_path[1], key.data(), key.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  // Every byte within the length is part of an abstract name, so passing the whole structure would
  // add its trailing zeros to the key.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  if (bind(fd, reinterpret_cast<const sockaddr*>(&name), length) == -1) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  // The old claim goes only once the new one is bound, so a failed take leaves it in place. Taking
  // the key already held therefore fails too, with EADDRINUSE.
  if (fd_ != -1) close(fd_);
  fd_ = fd;
  return true;
}

std::vector<GatewayAddress> resolve(const Gateway& gateway, int& lookup_error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;  // the port was checked to be a number
  addrinfo* found = nullptr;
  lookup_error = getaddrinfo(gateway.host.c_str(), gateway.service.c_str(), &hints, &found);
  // Owns the list from here on, through every return; a null list is not passed to the deleter.
  const std::unique_ptr<addrinfo, AddressListFree> list(found);
  std::vector<GatewayAddress> addresses;
  if (lookup_error != 0) return addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    GatewayAddress address;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> port{};
    // Numeric output makes two host names for one address yield the same text, and so the same
    // claim key. An entry without a text is left out.
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, host.data(), host.size(), port.data(),
                    port.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    // Piece by piece: GCC 12 warns falsely on the sum of strings at -O3.
    const bool v6 = entry->ai_family == AF_INET6;
    if (v6) address.text.push_back('[');
    address.text.append(host.data());
    if (v6) address.text.push_back(']');
    address.text.append(":").append(port.data());
    addresses.push_back(std::move(address));
  }
  // The lookup can succeed and yet every entry be skipped; this keeps an empty result paired with
  // an error code.
  if (addresses.empty()) lookup_error = EAI_NONAME;
  return addresses;
}

std::string claim_key(const GatewayAddress& address, int port) {
  // The controller port is part of the key, so ports 0 and 1 behind one gateway can be claimed
  // separately.
  return "tapline/gateway/" + address.text + "/port/" + std::to_string(port);
}

int connect_within(const GatewayAddress& address, double seconds,
                   const std::function<void()>& on_signal) {
  const int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd == -1) return -1;
  const auto fail = [fd](int error) {
    close(fd);
    errno = error;
    return -1;
  };
  // Each request is one small write awaiting its reply: nothing to gain from Nagle's delay.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) return fail(errno);
  // Fixed once, so that signals and early wake-ups do not lengthen the wait.
  const double deadline = monotonic_seconds() + seconds;
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return fail(ETIMEDOUT);
    pollfd wait{fd, POLLOUT, 0};
    // Rounded up: with 0.4 ms left, truncating would give a timeout of 0 and a busy loop until the
    // deadline.
    const int ready = poll(&wait, 1, static_cast<int>(std::ceil(left * 1000)));
    if (ready == -1 && errno == EINTR) {
      if (on_signal) on_signal();
      continue;
    }
    if (ready == -1) return fail(errno);
    // The top of the loop decides whether the time is really up.
    if (ready == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    // Writable means only that the attempt has ended; SO_ERROR tells whether it connected or why
    // it failed.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == -1) return fail(errno);
    if (error != 0) return fail(error);
    return fd;
  }
}

}  // namespace tapline
