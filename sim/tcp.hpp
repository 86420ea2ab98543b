// The gateway's sockets: the loopback address it listens on, the listening socket, and the
// plain socket calls the serving thread makes on its connections.
//
// Only loopback addresses are accepted (127.0.0.0/8, ::1 and ::ffff:127.x.y.z): the simulator
// has no access control, so it must not be reachable from elsewhere.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tapsim {

struct ListenAddress {
  sockaddr_storage storage{};  // the port in it is the one asked for (0: any free one)
  socklen_t size = 0;
  std::string host;  // as written back: "127.0.0.1" or "[::1]"
  std::uint16_t port = 0;
};

// "127.0.0.1:1502", "[::1]:1502" (a numeric loopback address, then a port from 0 to 65535).
// Throws std::invalid_argument "<text>: <what is wrong>".
ListenAddress parse_listen_address(const std::string& text);

// The same address with another port.
void set_port(ListenAddress& address, std::uint16_t port);

// "HOST:PORT" as clients write it: "127.0.0.1:1502", "[::1]:1502".
std::string host_and_port(const ListenAddress& address, std::uint16_t port);

// A listening socket, non-blocking and closed on exec, with SO_REUSEADDR so that it can listen
// again on the same port at once after a restart.
class Listener {
 public:
  // Throws std::system_error if the address cannot be listened on (in use, not configured).
  explicit Listener(const ListenAddress& address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }  // the one listened on (chosen if 0 was asked)

  // A new connection (non-blocking, no Nagle delay, closed on exec), or -1 when none waits.
  // `peer` gets "ADDR:PORT" of the client.
  int accept_one(std::string& peer) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// How a connection is closed: as a process ends (FIN; the client reads end-of-file), or reset
// (RST; the client's next read or write fails with ECONNRESET).
enum class Closing { orderly, reset };
void close_connection(int fd, Closing how);

// send(2) without SIGPIPE and without blocking: how much went; -1 with errno.
long send_some(int fd, std::span<const std::uint8_t> bytes);

}  // namespace tapsim
