// The line's other form: a Modbus TCP gateway in front of the controller's bus. Its addresses
// found by name, a connection made within a bound, and the claim that keeps a second tapline on
// this machine off a port that one already drains through the same gateway. line.cpp puts them
// together; nothing else uses them.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace tapline {

// A claim on one controller port behind one gateway address, held while the object lives.
//
// It is a name in Linux's abstract socket namespace, not a lock file: there is no directory that
// the service's dynamic users would all have to write to (the service sees /run and /tmp
// read-only or private), nothing on disk that a symbolic link could redirect or that could go
// stale, and the kernel drops the name with the socket, however the process ends. Any user may
// take it; the name holds the gateway's numeric address, so two spellings of one gateway meet.
class GatewayClaim {
 public:
  GatewayClaim() = default;
  GatewayClaim(GatewayClaim&& other) noexcept;
  GatewayClaim& operator=(GatewayClaim&& other) noexcept;
  GatewayClaim(const GatewayClaim&) = delete;
  GatewayClaim& operator=(const GatewayClaim&) = delete;
  ~GatewayClaim();

  // False with errno EADDRINUSE if another tapline holds the claim.
  bool take(const std::string& key);
  bool held() const { return fd_ != -1; }

 private:
  int fd_ = -1;
};

// One address of a gateway, as the resolver gave it.
struct GatewayAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  std::string text;  // numeric, with the port: 192.0.2.7:502, [2001:db8::7]:502
};

// The gateway's addresses in the resolver's order. Empty when the name does not resolve;
// lookup_error then holds getaddrinfo's code.
std::vector<GatewayAddress> resolve(const Gateway& gateway, int& lookup_error);

// The claim's key for a port drained through this address.
std::string claim_key(const GatewayAddress& address, int port);

// Connects within `seconds`: the connected socket (non-blocking, as libmodbus keeps it), or -1
// with errno (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH...). A signal that interrupts the wait
// calls on_signal, which may end the process, then the wait goes on.
int connect_within(const GatewayAddress& address, double seconds,
                   const std::function<void()>& on_signal);

}  // namespace tapline
