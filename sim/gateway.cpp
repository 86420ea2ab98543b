/*
 * Runs a simulated Modbus TCP gateway: the sockets and request queue, and the loop that serves
 * that queue over one simulated bus. serve_tcp polls the sockets; read_from cuts the incoming
 * bytes into frames and queues them as RTU requests. begin_exchange takes one request, picks its
 * fault and computes when its answer is due, and finish_exchange sends the answer or acts out the
 * fault at that moment. Connections are referred to by id, because a call that sends or reads can
 * close one and erase it from the map. A restart drops all connections and listens again on the
 * same port.
 */
#include "gateway.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "controller_impl.hpp"

namespace tapsim {
namespace {

constexpr std::size_t most_unsent = 64 * 1024;  // a client that reads nothing is let go

}  // namespace

// ---- the gateway's sockets ----

Gateway::Gateway(const ListenAddress& address, Trace& trace)
    : address_(address),
      trace_(trace),
      listener_(std::make_unique<Listener>(address)),
      restart_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The destructor does not run when a constructor throws, but listener_ is a complete member by
  // now and is released by itself.
  if (restart_fd_ == -1) throw std::system_error(errno, std::generic_category(), "eventfd");
  port_ = listener_->port();
  set_port(address_, port_);  // a restart listens again on this port, also when it was chosen
  trace_.event("gateway listening on " + url());
}

Gateway::~Gateway() {
  for (auto& [id, connection] : connections_) ::close(connection.fd);
  ::close(restart_fd_);
}

std::string Gateway::url() const {
  return "tcp://" + host_and_port(address_, port_);
}

void Gateway::ask_restart() const {
  const std::uint64_t one = 1;
  if (write(restart_fd_, &one, sizeof one) == -1) {
    // Only a full counter fails, and then a restart is asked already.
  }
}

// Reading an eventfd returns its whole count and resets it to zero, so three requests made before
// this call lead to one restart. With nothing asked the non-blocking read fails and the result is
// false.
bool Gateway::take_restart_request() const {
  std::uint64_t count = 0;
  return read(restart_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

void Gateway::shut_down() {
  // The listener first: a client that sees its connection end finds the port closed too.
  listener_.reset();
  // close() erases the entry from the map, so the loop takes the first one afresh each time
  // instead of holding an iterator.
  while (!connections_.empty()) {
    close(connections_.begin()->first, Closing::orderly, "the gateway restarts");
  }
}

bool Gateway::listen_again() {
  try {
    listener_ = std::make_unique<Listener>(address_);
  } catch (const std::system_error& error) {
    // restart() calls this repeatedly until it succeeds, so the flag limits the trace to one event
    // per run of failures.
    if (!said_cannot_listen_) trace_.event("gateway cannot listen yet: " + error.code().message());
    said_cannot_listen_ = true;
    return false;
  }
  said_cannot_listen_ = false;
  trace_.event("gateway listening again on " + url());
  return true;
}

void Gateway::accept_all() {
  if (!listener_) return;
  for (;;) {
    std::string peer;
    const int fd = listener_->accept_one(peer);
    if (fd == -1) return;
    // Ids count up and are not taken from the fd, whose number the system reuses. A request under
    // way for a closed connection therefore cannot be answered to a newer client.
    const unsigned id = next_id_++;
    connections_.emplace(id, Connection{fd, peer, {}, {}, false});
    count_.store(connections_.size(), std::memory_order_relaxed);
    trace_.event("connection " + std::to_string(id) + " from " + peer);
  }
}

// Reads at most one chunk per call. Whatever stays in the socket makes the next poll report it
// again, so one busy client cannot hold up the loop.
void Gateway::read_from(unsigned id) {
  Connection* connection = find(id);
  if (connection == nullptr) return;
  std::array<std::uint8_t, 4096> chunk{};
  ssize_t n = 0;
  while ((n = recv(connection->fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) == -1 &&
         errno == EINTR) {
  }
  if (n == 0) {
    close(id, Closing::orderly, "closed by the client");
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN) close(id, Closing::orderly, std::string("read: ") + std::strerror(errno));
    return;
  }
  // All frames completed by this chunk share one arrival time, from which begin_exchange counts
  // the wait.
  const timespec arrival = monotonic_now();
  Bytes& in = connection->in;
  in.insert(in.end(), chunk.begin(), chunk.begin() + n);
  const std::string name = "connection " + std::to_string(id);
  for (;;) {
    const std::size_t size = expected_mbap_length(in);
    if (size == length_unknown_yet) return;
    // size is 6 plus the length field, so this recovers the field. It is checked before waiting
    // for the rest: a field of 300 resets the connection after six bytes, without waiting for 306.
    const std::size_t length = size - 6;
    if (length < mbap_min_length_field || length > mbap_max_length_field) {
      // close() destroys the connection and with it the buffer that in refers to, so the return
      // must follow at once.
      close(id, Closing::reset, "its length field " + std::to_string(length) + " is impossible");
      return;
    }
    if (in.size() < size) return;
    const std::span<const std::uint8_t> frame(in.data(), size);
    const MbapHeader header = mbap_header(frame);
    if (header.protocol != 0) {
      trace_.event(name + ": protocol id " + std::to_string(header.protocol) +
                   " is not Modbus; ignored");
    } else if (connection->silent) {
      trace_.event(name + " is silent: request ignored");
    } else {
      queue_.push_back({id, header.transaction, header.unit, rtu_from_mbap(frame), arrival});
    }
    // Ignored frames are removed too, which keeps the buffer starting at a frame boundary.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
  }
}

bool Gateway::send_to(unsigned id, std::span<const std::uint8_t> frame) {
  Connection* connection = find(id);
  if (connection == nullptr) return false;
  connection->out.insert(connection->out.end(), frame.begin(), frame.end());
  flush(id);
  // flush() may have closed the connection, so it is looked up again and the old pointer is not
  // used.
  return find(id) != nullptr;
}

void Gateway::flush(unsigned id) {
  Connection* connection = find(id);
  if (connection == nullptr) return;
  Bytes& out = connection->out;
  while (!out.empty()) {
    const long n = send_some(connection->fd, out);
    if (n > 0) {
      out.erase(out.begin(), out.begin() + n);
      continue;
    }
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // After this call out refers to an erased connection, so the function must not go on to the
    // size check below.
    close(id, Closing::orderly, std::string("write: ") + std::strerror(errno));
    return;
  }
  // Checked only after the socket has taken what it can, so the limit applies to the backlog and
  // not to the size of one send.
  if (out.size() > most_unsent) close(id, Closing::reset, "the client reads nothing");
}

void Gateway::close(unsigned id, Closing how, const std::string& why) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  const int fd = found->second.fd;
  // Forgotten before it is closed: a client that sees the end finds the count right.
  connections_.erase(found);
  count_.store(connections_.size(), std::memory_order_relaxed);
  // Without this the bus would spend time, and the fault plan a count, on requests nobody can be
  // answered for.
  forget_queued(id);
  close_connection(fd, how);
  trace_.event("connection " + std::to_string(id) +
               (how == Closing::reset ? " reset: " : " closed: ") + why);
}

void Gateway::make_silent(unsigned id) {
  Connection* connection = find(id);
  if (connection == nullptr) return;
  connection->silent = true;
  forget_queued(id);
}

Connection* Gateway::find(unsigned id) {
  const auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : &found->second;
}

void Gateway::forget_queued(unsigned id) {
  std::erase_if(queue_, [id](const GatewayRequest& request) { return request.connection == id; });
}

// ---- serving behind the gateway ----

// What the bus and the gateway do with the request at the head of the queue.
struct Controller::Impl::InFlight {
  // Settled in begin_exchange. Only controller requests went through take_up(), so only they need
  // a put_down().
  enum class Answer {
    controller,     // the controller's request: its fault says what happens
    target_failed,  // a request for another unit: no one answers on the bus, exception 0x0B
    none,           // a broadcast: no one answers, nor does the gateway
  };
  GatewayRequest request;
  Request decoded;
  Answer answer = Answer::controller;
  Fault fault = Fault::none;
  timespec due{};
};

namespace {

timespec later_of(timespec a, timespec b) {
  return reached(a, b) ? b : a;
}

}  // namespace

void Controller::Impl::serve_tcp() {
  // Lets this thread's timed waits end within about a nanosecond of the asked time instead of the
  // usual tens of microseconds, which matters for the pacing of replies.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::optional<InFlight> exchange;
  timespec bus_free{};
  std::vector<pollfd> fds;
  std::vector<unsigned> ids;  // the connection of fds[3 + i]
  while (!waiter.stopping()) {
    // One exchange at a time stands for the single bus: later requests stay queued until this one
    // is finished.
    if (!exchange && !gateway->queue().empty()) exchange = begin_exchange(bus_free);
    int timeout_ms = -1;
    if (exchange) {
      const double left = to_seconds(exchange->due) - to_seconds(monotonic_now());
      if (left <= 0.002) {  // the end of the wait is precise, and short enough to block
        if (!waiter.wait_until(exchange->due)) return;
        finish_exchange(*exchange);
        exchange.reset();
        bus_free = monotonic_now();
        continue;
      }
      // Poll is told to wake 2 ms early, and the fraction is cut off: with 50.5 ms left it sleeps
      // 48 ms. The loop then comes round, and the branch above waits out the rest precisely.
      timeout_ms = static_cast<int>((left - 0.002) * 1000.0);
    }
    // While there is no listener its fd is -1, which poll skips. The order of these three entries
    // is fixed by the indexes used below.
    fds.assign({{waiter.stop_fd(), POLLIN, 0},
                {gateway->restart_fd(), POLLIN, 0},
                {gateway->listener_fd(), POLLIN, 0}});
    ids.clear();
    for (const auto& [id, connection] : gateway->all()) {
      const short events = connection.out.empty() ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
      fds.push_back({connection.fd, events, 0});
      ids.push_back(id);
    }
    if (poll(fds.data(), fds.size(), timeout_ms) == -1) {
      if (errno == EINTR) continue;
      trace->event(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    // Handled before the client sockets, since restart() closes every fd gathered for this round.
    // The continue then builds the list anew.
    if (fds[1].revents != 0 && gateway->take_restart_request()) {
      if (exchange) {
        trace->event("gateway restart: the request under way goes unanswered");
        if (exchange->answer == InFlight::Answer::controller) put_down();
        exchange.reset();
      }
      if (!restart()) return;
      bus_free = monotonic_now();
      continue;
    }
    // flush() may close the connection that read_from() is about to use. Both look the id up and
    // do nothing when it is gone.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[3 + i].revents;
      if ((revents & POLLOUT) != 0) gateway->flush(ids[i]);
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) gateway->read_from(ids[i]);
    }
    if (fds[2].revents != 0) gateway->accept_all();
  }
}

// Needs a non-empty queue. It sends nothing to the client: it only fixes the kind of answer, the
// fault and the due time.
Controller::Impl::InFlight Controller::Impl::begin_exchange(timespec bus_free) {
  InFlight exchange;
  exchange.request = std::move(gateway->queue().front());
  gateway->queue().pop_front();
  const GatewayRequest& request = exchange.request;
  trace->record(Direction::request, request.rtu, "");

  // A request that waited in the queue starts when the bus becomes free, not when it arrived. If
  // it came at 10 ms and the bus was busy until 40 ms, its delays count from 40 ms.
  const timespec start = later_of(request.arrival, bus_free);
  const LineSettings bus = line_settings_8n2(static_cast<unsigned>(opt.device_baud));
  const double own = opt.gateway_delay_ms / 1000.0;
  const double request_wire = pace.paced ? wire_seconds(request.rtu.size(), bus) : 0.0;
  const double timeout = static_cast<double>(opt.gateway_timeout.count()) / 1000.0;

  exchange.decoded = decode_request(request.rtu);
  if (exchange.decoded.kind == RequestKind::ignored) {
    if (request.unit == 0) {
      trace->event("broadcast: no answer");
      exchange.answer = InFlight::Answer::none;
      exchange.due = add_seconds(start, own + request_wire);
    } else {
      trace->event(exchange.decoded.why_ignored + ": the gateway answers exception 0x0B");
      exchange.answer = InFlight::Answer::target_failed;
      exchange.due = add_seconds(start, own + request_wire + timeout);
    }
    return exchange;
  }

  // Must run exactly once per request, as it advances the plan's counters and random draws.
  // Broadcasts and requests for other units have returned above and so do not shift the schedule.
  exchange.fault = faults.decide(exchange.decoded);
  // From here until put_down() the request counts as taken up. finish_exchange makes that call, or
  // serve_tcp when a restart cuts the exchange short.
  take_up(exchange.decoded);
  const FaultKind& kind = kind_of(exchange.fault);
  double wait = 0;
  switch (exchange.fault) {
    case Fault::silent:
    case Fault::restart:
    case Fault::gateway_path:
      wait = own;  // the gateway's own doing: nothing goes on the bus
      break;
    case Fault::no_reply:
    case Fault::gateway_target:
      wait = own + request_wire + timeout;  // the bus stays quiet until the gateway gives up
      break;
    default:
      // The wait includes the wire length of the reply as the fault will shape it, so a shortened
      // reply is due earlier than a full one when the line is paced.
      wait = own + reply_wait_seconds(pace, bus, request.rtu.size(),
                                      kind.wire_length(exchange.decoded), kind.held);
      break;
  }
  exchange.due = add_seconds(start, wait);
  return exchange;
}

void Controller::Impl::finish_exchange(InFlight& exchange) {
  const GatewayRequest& request = exchange.request;
  const std::uint8_t function = request.rtu.size() > 1 ? request.rtu[1] : 0;
  switch (exchange.answer) {
    case InFlight::Answer::none:
      return;
    case InFlight::Answer::target_failed:
      reply_over_tcp(request, exception_reply(request.unit, function, gateway_target_failed), "");
      return;
    case InFlight::Answer::controller:
      break;
  }
  // A destructor makes the put_down() call, so each return below is covered, the fault branches
  // included.
  struct PutDown {
    Impl& impl;
    ~PutDown() { impl.put_down(); }
  } const put_down_at_end{*this};

  const Fault fault = exchange.fault;
  const std::string note(fault == Fault::none ? "" : fault_name(fault));
  switch (fault) {
    case Fault::restart:
      trace->record(Direction::reply, {}, note);
      restart();
      return;
    case Fault::silent:
      trace->record(Direction::reply, {}, note);
      gateway->make_silent(request.connection);
      trace->event("connection " + std::to_string(request.connection) +
                   " gets no answer from now on");
      return;
    case Fault::gateway_path:
    case Fault::gateway_target:
      // These two never reach answer(), so the controller's reply is not produced; shape() builds
      // the exception from the request alone.
      reply_over_tcp(request, faults.shape({}, exchange.decoded, fault), note);
      return;
    default:
      break;
  }

  const FaultKind& kind = kind_of(fault);
  DataFate fate = kind.data;
  const bool client_there = gateway->find(request.connection) != nullptr;
  // Must be settled before answer() is called with it: bytes for a client that has already left
  // may not be treated as delivered.
  if (!client_there && fate == DataFate::delivered) fate = DataFate::faulted;
  Bytes good = answer(exchange.decoded, fate);
  // shape() takes its input by value and good is passed as a copy, because the duplicate case
  // below still needs it.
  const Bytes shaped = faults.shape(good, exchange.decoded, fault);
  // Comes after answer(), so the reply was really produced and is lost with the connection, unlike
  // the faults handled further up.
  if (fault == Fault::drop) {
    trace->record(Direction::reply, {}, note);
    gateway->close(request.connection, Closing::reset, "dropped instead of the reply");
    return;
  }
  if (fault == Fault::duplicate) {
    // Each copy is sent as its own MBAP frame with the same transaction id. If the first send
    // loses the connection, the second finds it gone and is only traced.
    reply_over_tcp(request, good, note);
    reply_over_tcp(request, good, note);
    return;
  }
  // A gateway passes a valid frame on, and answers exception 0x0B for a damaged or missing one.
  if (shaped.empty() || !crc_ok(shaped)) {
    reply_over_tcp(request, exception_reply(unit_id, function, gateway_target_failed), note);
    return;
  }
  reply_over_tcp(request, shaped, note);
}

void Controller::Impl::reply_over_tcp(const GatewayRequest& request, const Bytes& rtu,
                                      const std::string& note) {
  if (!gateway->send_to(request.connection, mbap_from_rtu(request.transaction, rtu))) {
    trace->event("connection " + std::to_string(request.connection) +
                 " is gone: its reply is dropped");
    return;
  }
  trace->record(Direction::reply, rtu, note);
}

// Called both for a restart asked from outside and for the restart fault. Returns false when a
// wait is cut short, and the gateway is then left without a listener.
bool Controller::Impl::restart() {
  {
    // The lock covers only the counter, so other users of the mutex are not held up for the whole
    // outage.
    const std::lock_guard lock(mutex);
    ++restart_count;
  }
  trace->event("gateway restart");
  gateway->shut_down();
  if (opt.hangup_outage.count() > 0 &&
      !waiter.wait_for(static_cast<double>(opt.hangup_outage.count()) / 1000.0, false)) {
    return false;
  }
  while (!gateway->listen_again()) {
    // The port may not be available again at once, so it is tried every 50 ms without a limit on
    // attempts.
    if (!waiter.wait_for(0.05, false)) return false;
  }
  gateway->take_restart_request();  // those asked while it restarted are served by this one
  return true;
}

}  // namespace tapsim
