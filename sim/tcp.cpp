/*
 * Turns an ADDR:PORT text into a loopback socket address, listens on it and hands out accepted
 * connections as plain descriptors. parse_listen_address checks the text, so Listener takes the
 * address as it stands and reports only what the kernel refuses. Accepted descriptors belong to
 * the caller, who ends them with close_connection; Listener closes only its own. The sockets are
 * non-blocking, so accept_one and send_some return -1 with errno rather than wait.
 */
#include "tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tapsim {
namespace {

[[noreturn]] void refuse(const std::string& text, const std::string& why) {
  throw std::invalid_argument(text + ": " + why);
}

bool loopback_v4(const in_addr& address) {
  return (ntohl(address.s_addr) >> 24U) == 127U;
}

bool loopback_v6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  // A mapped address keeps its IPv4 part in bytes 12 to 15, so this is the first octet.
  return address.s6_addr[12] == 127U;
}

std::string peer_text(const sockaddr_storage& peer) {
  // Long enough for either family with its NUL; zeroed, so a failed inet_ntop leaves an empty
  // host.
  std::array<char, INET6_ADDRSTRLEN> host{};
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    inet_ntop(AF_INET6, &v6.sin6_addr, host.data(), host.size());
    // Piece by piece: GCC 12 warns falsely on the sum at -O3.
    std::string text = "[";
    text += host.data();
    text += "]:";
    text += std::to_string(ntohs(v6.sin6_port));
    return text;
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
  inet_ntop(AF_INET, &v4.sin_addr, host.data(), host.size());
  return std::string(host.data()) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

ListenAddress parse_listen_address(const std::string& text) {
  constexpr const char* form = "give ADDR:PORT, such as 127.0.0.1:1502 or [::1]:1502";
  std::string host;
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos)
      refuse(text, "no ']' after the IPv6 address; " + std::string(form));
    // In "[::1]:1502" the bracket closes at index 4: the host is the 3 characters from index 1,
    // the port text starts at index 6.
    host = text.substr(1, close - 1);
    // Past this test close + 2 is at most the size, so the substr for the port cannot throw;
    // "[::1]:" gives an empty port text, refused below.
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      refuse(text,
             "no port after the address; " + std::string(form) + " (PORT 0 picks a free one)");
    }
    port_text = text.substr(close + 2);
  } else {
    // The last colon, so that "::1:1502" leaves the host "::1", whose own colons give away an IPv6
    // address without brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      refuse(text, "no port; " + std::string(form) + " (PORT 0 picks a free one)");
    }
    host = text.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      refuse(text, "an IPv6 address goes in brackets, as in [::1]:1502");
    }
    port_text = text.substr(colon + 1);
  }
  if (host.empty()) refuse(text, "no address; " + std::string(form));

  unsigned port = 0;
  const auto* end = port_text.data() + port_text.size();
  const auto [stop, error] = std::from_chars(port_text.data(), end, port);
  // from_chars takes no sign or leading space here; "80x" stops before the end, and 65536 has to
  // be caught before the cast to 16 bits would make it 0.
  if (port_text.empty() || error != std::errc() || stop != end || port > 65535) {
    refuse(text, "'" + port_text + "' is not a port from 0 to 65535");
  }

  ListenAddress address;
  address.port = static_cast<std::uint16_t>(port);
  in_addr v4{};
  in6_addr v6{};
  // inet_pton reads numeric forms only and looks up no name, so "localhost" falls through to the
  // last refusal.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (!loopback_v4(v4)) {
      refuse(text,
             "not a loopback address; tapline-sim has no access control and listens on "
             "127.0.0.0/8 or [::1] only");
    }
    auto& in = reinterpret_cast<sockaddr_in&>(address.storage);
    in.sin_family = AF_INET;
    in.sin_addr = v4;
    in.sin_port = htons(address.port);
    // The size of this family's structure, not of the whole storage; bind is given it as the
    // address length.
    address.size = sizeof(sockaddr_in);
    address.host = host;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!loopback_v6(v6)) {
      refuse(text,
             "not a loopback address; tapline-sim has no access control and listens on "
             "127.0.0.0/8 or [::1] only");
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = v6;
    in6.sin6_port = htons(address.port);
    address.size = sizeof(sockaddr_in6);
    // The brackets go back on, so that host_and_port can simply append ":PORT".
    address.host = "[" + host + "]";
  } else {
    refuse(text, "'" + host +
                     "' is not a numeric address; give a loopback address such as 127.0.0.1 or "
                     "[::1]");
  }
  return address;
}

// The port is held twice, in host order in the field and in network order in the storage; both
// must change together.
void set_port(ListenAddress& address, std::uint16_t port) {
  address.port = port;
  if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(address.storage).sin_port = htons(port);
  }
}

std::string host_and_port(const ListenAddress& address, std::uint16_t port) {
  return address.host + ":" + std::to_string(port);
}

Listener::Listener(const ListenAddress& address)
    : fd_(socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  if (fd_ == -1) throw std::system_error(errno, std::generic_category(), "socket");
  const int on = 1;
  // Options that affect bind have to be set before it.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.storage.ss_family == AF_INET6) {
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.size) == -1 ||
      listen(fd_, SOMAXCONN) == -1) {
    // close may overwrite errno, so it is saved first. The descriptor is closed here because the
    // destructor does not run when a constructor throws.
    const int saved = errno;
    close(fd_);
    throw std::system_error(saved, std::generic_category(), "cannot listen");
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // When port 0 was asked for, the kernel picks one during bind; only the bound socket can tell
  // which.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
  port_ = bound.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
              : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

Listener::~Listener() {
  close(fd_);
}

int Listener::accept_one(std::string& peer) const {
  sockaddr_storage from{};
  socklen_t size = sizeof from;
  int fd = -1;
  // Only an interrupted call is tried again. Any other failure, including an empty queue (EAGAIN),
  // returns -1 and leaves peer unchanged.
  while ((fd = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &size,
                       SOCK_NONBLOCK | SOCK_CLOEXEC)) == -1 &&
         errno == EINTR) {
  }
  if (fd == -1) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  peer = peer_text(from);
  return fd;
}

void close_connection(int fd, Closing how) {
  if (how == Closing::reset) {
    // Lingering switched on with a time of 0 makes close drop unsent data and send RST instead of
    // FIN.
    const linger abort_it{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_it, sizeof abort_it);
  }
  close(fd);
}

long send_some(int fd, std::span<const std::uint8_t> bytes) {
  ssize_t n = -1;
  // The count may be less than asked, and the caller keeps the rest; a full send buffer gives
  // EAGAIN, a connection the peer has closed can give EPIPE.
  while ((n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) == -1 &&
         errno == EINTR) {
  }
  return n;
}

}  // namespace tapsim
