// The Modbus TCP gateway in front of the controller's bus: its listening socket, its client
// connections and the queue of their requests for the one bus. The serving itself (timing,
// faults, answers) is the controller's, in gateway.cpp.
//
// How it behaves, as a gateway does:
// - Each complete MBAP frame (protocol id 0) becomes an RTU request on the bus: the unit, the
//   PDU, a CRC. Requests of all connections queue in the order they came and are served one at
//   a time; each takes the gateway's own delay plus the bus exchange at the bus's rate.
// - The controller is unit 1. A request for another unit goes on the bus unanswered, and the
//   gateway answers exception 0x0B after its timeout; one for unit 0 (broadcast) gets no answer.
// - The reply carries the request's transaction id and the unit.
// - A frame with another protocol id is ignored; one whose length field is impossible (under 2,
//   over 254) cannot be followed by anything sane: the connection is reset.
// - A connection that closes takes its queued requests with it; a reply whose connection is
//   gone is dropped (the controller's bytes in it are lost, as on a real gateway).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "frames.hpp"
#include "tcp.hpp"
#include "trace.hpp"

namespace tapsim {

struct Connection {
  int fd = -1;
  std::string peer;
  Bytes in;             // bytes read that do not yet make a whole frame
  Bytes out;            // bytes the socket has not taken yet
  bool silent = false;  // from the silent fault on: never answered again
};

struct GatewayRequest {
  unsigned connection = 0;
  std::uint16_t transaction = 0;
  std::uint8_t unit = 0;
  Bytes rtu;  // as put on the bus
  timespec arrival{};
};

// Used by the serving thread alone, but for ask_restart() and connection_count().
class Gateway {
 public:
  // Listens at once. Throws std::system_error if it cannot.
  Gateway(const ListenAddress& address, Trace& trace);
  ~Gateway();  // closes every connection and the listener
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "tcp://127.0.0.1:PORT"

  // ---- restarts ----
  int restart_fd() const { return restart_fd_; }  // readable once a restart was asked
  void ask_restart() const;                       // any thread
  bool take_restart_request() const;              // whether one was asked (and clears it)
  // Closes every connection (orderly, as a restarting gateway's process ends) and the listener.
  void shut_down();
  // Listens again on the same port; false (and a trace event) if it cannot yet.
  bool listen_again();
  bool listening() const { return listener_ != nullptr; }
  int listener_fd() const { return listener_ ? listener_->fd() : -1; }

  // ---- connections ----
  void accept_all();
  // Reads what the connection has and queues the whole frames; closes it at end of file, on an
  // error or on a frame it cannot follow.
  void read_from(unsigned id);
  // Sends (or keeps for later) a frame; a connection gone or broken drops it. False if the
  // connection is gone.
  bool send_to(unsigned id, std::span<const std::uint8_t> frame);
  void flush(unsigned id);  // sends what waits, when the socket takes it
  void close(unsigned id, Closing how, const std::string& why);
  // From now on the connection's requests are read and ignored; those queued go.
  void make_silent(unsigned id);
  Connection* find(unsigned id);
  const std::map<unsigned, Connection>& all() const { return connections_; }
  std::size_t connection_count() const { return count_.load(std::memory_order_relaxed); }

  std::deque<GatewayRequest>& queue() { return queue_; }

 private:
  void forget_queued(unsigned id);

  ListenAddress address_;  // its port set to the one listened on, after the first listen
  Trace& trace_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Listener> listener_;
  int restart_fd_ = -1;  // eventfd
  std::map<unsigned, Connection> connections_;
  unsigned next_id_ = 1;
  std::atomic<std::size_t> count_{0};
  std::deque<GatewayRequest> queue_;
  bool said_cannot_listen_ = false;
};

}  // namespace tapsim
