// The controller's inside, shared by its two ways of serving: on a line (controller.cpp) and
// behind a Modbus TCP gateway (gateway.cpp). Private to the simulator's library.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "gateway.hpp"
#include "line.hpp"

namespace tapsim {

// Who guards what: `mutex` guards the registers and the shared state declared after it; the
// trace has a lock of its own. The two are never held together: nothing is recorded while
// `mutex` is held. The line or the gateway, the fault plan and the pace belong to the serving
// thread once it runs (they are closed by stop() after that thread has ended).
struct Controller::Impl {
  explicit Impl(Options options);

  Options opt;
  Waiter waiter;
  std::unique_ptr<Line> line;  // on a line; null over TCP
  std::unique_ptr<Trace> trace;
  std::unique_ptr<Gateway> gateway;  // over TCP; null on a line
  FaultPlan faults;
  Pace pace;

  mutable std::mutex mutex;
  Registers registers;
  std::optional<LineSettings> last_line;
  std::string current_path;
  unsigned hangup_count = 0;
  unsigned restart_count = 0;
  bool busy = false;
  int running_feeders = 0;
  std::vector<std::thread> feeders;
  bool started = false;
  bool stopped = false;
  std::thread server;

  void run_feeder(int port, int fd, double bytes_per_second);
  void serve();

  // ---- shared by both ways of serving ----

  // Taking a request up counts it and makes the controller busy until it is put down.
  void take_up(const Request& request);
  void put_down();
  // The controller's good reply, its real data bytes meeting `fate`.
  Bytes answer(const Request& request, DataFate fate);
  // The real bytes delivered so far on a data read's port (0 for other requests), and those
  // delivered since then, counted as faulted instead: a hang-up flushed their reply unread.
  std::uint64_t delivered_so_far(const Request& request);
  void lost_in_flight(const Request& request, std::uint64_t delivered_before);

  // ---- on a line (controller.cpp) ----
  void serve_line();
  void take_frames(Bytes& pending, timespec arrival, bool gap_over);
  bool handle(const Bytes& frame, timespec arrival);
  LineSettings line_for_timing();
  void write_reply(const Bytes& reply, std::string note) const;
  void hang_up();
  void show_device(const std::string& path);

  // ---- behind the gateway (gateway.cpp) ----
  struct InFlight;
  void serve_tcp();
  InFlight begin_exchange(timespec bus_free);
  void finish_exchange(const InFlight& exchange);
  void reply_over_tcp(const GatewayRequest& request, const Bytes& rtu,
                      const std::string& note) const;
  bool restart();  // false if stop came during it
};

}  // namespace tapsim
