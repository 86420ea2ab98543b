/*
 * Serves a simulated Modbus controller from one thread and lets other threads feed it and watch it
 * through state guarded by one mutex. The constructor opens the line or the gateway, start()
 * launches the serving thread, and stop() wakes and joins the threads before it closes what they
 * used. On a line, bytes collect until a length or a silence marks a frame; the frame is then
 * decoded, given a fault, held back for its wire time, answered from the registers, shaped and
 * written. Arrivals take a separate path: feeder threads and feed() put them straight into the
 * registers.
 */
#include "controller.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "controller_impl.hpp"

namespace tapsim {
namespace {

// A frame of a function other than the fixed-length ones ends at this much silence.
constexpr double pty_gap_seconds = 0.004;
constexpr double device_gap_seconds = 0.05;  // USB adapters deliver in chunks

std::string option_name(OptionError::Option option) {
  switch (option) {
    case OptionError::Option::device:
      return "device";
    case OptionError::Option::baud:
      return "line speed";
    case OptionError::Option::link:
      return "link";
    case OptionError::Option::trace:
      return "trace file";
    case OptionError::Option::tcp:
      return "TCP address";
    case OptionError::Option::fault:
      return "fault";
  }
  return "option";
}

// What cannot go together, before anything is opened.
Options checked(Options opt) {
  using Option = OptionError::Option;
  const bool over_tcp = !opt.tcp.empty();
  if (over_tcp && (!opt.device.empty() || !opt.link.empty())) {
    throw OptionError(Option::tcp,
                      opt.tcp + ": serves no line; it cannot go with a device or a link");
  }
  // Random and scheduled faults pass the same test; fits_medium() fills in the reason only when it
  // refuses.
  const auto check = [over_tcp](Fault fault) {
    std::string why;
    if (!fits_medium(fault, over_tcp, why)) {
      throw OptionError(Option::fault, std::string(fault_name(fault)) + ": " + why);
    }
  };
  for (const RandomFault& random : opt.random_faults) check(random.fault);
  for (const ScheduledFault& entry : opt.schedule) check(entry.fault);
  return opt;
}

// Null over TCP. The line's std::invalid_argument becomes an OptionError naming the option at
// fault; a std::system_error passes through unchanged.
std::unique_ptr<Line> open_line(const Options& opt) {
  using Option = OptionError::Option;
  if (!opt.tcp.empty()) return nullptr;
  if (!opt.device.empty() && !known_rate(opt.device_baud)) {
    throw OptionError(Option::baud,
                      std::to_string(opt.device_baud) + ": not a rate the host knows");
  }
  std::unique_ptr<Line> line;
  try {
    line = std::make_unique<Line>(opt.device, opt.device_baud);
  } catch (const std::invalid_argument& error) {
    throw OptionError(Option::device, error.what());
  }
  // A try block of its own, so that a bad link is blamed on the link and not on the device.
  try {
    if (!opt.link.empty() && !line->on_device()) line->keep_link(opt.link);
  } catch (const std::invalid_argument& error) {
    throw OptionError(Option::link, error.what());
  }
  return line;
}

std::unique_ptr<Gateway> open_gateway(const Options& opt, Trace& trace) {
  if (opt.tcp.empty()) return nullptr;
  ListenAddress address;
  // Parsing and listening fail differently: bad text comes as std::invalid_argument, a refused
  // address as std::system_error, whose message is joined to the address as the user wrote it.
  try {
    address = parse_listen_address(opt.tcp);
  } catch (const std::invalid_argument& error) {
    throw OptionError(OptionError::Option::tcp, error.what());
  }
  try {
    return std::make_unique<Gateway>(address, trace);
  } catch (const std::system_error& error) {
    throw OptionError(OptionError::Option::tcp,
                      opt.tcp + ": cannot listen: " + error.code().message());
  }
}

std::unique_ptr<Trace> open_trace(const Options& opt) {
  try {
    return std::make_unique<Trace>(opt.trace_path, opt.keep_trace);
  } catch (const std::system_error& error) {
    throw OptionError(OptionError::Option::trace, opt.trace_path + ": " + error.code().message());
  }
}

}  // namespace

// The base class gets the whole sentence, such as "line speed 12345: not a rate the host knows";
// detail_ keeps the part after the option's name for callers with their own word for it.
OptionError::OptionError(Option option, const std::string& detail)
    : std::invalid_argument(option_name(option) + " " + detail), option_(option), detail_(detail) {}

// Members are initialised in the order Impl declares them: opt comes first because the rest read
// it, and the trace must be open before the gateway is handed it. Both openers look at opt.tcp, so
// exactly one of line and gateway is set, and current_path can rely on that.
Controller::Impl::Impl(Options options)
    : opt(checked(std::move(options))),
      line(open_line(opt)),
      trace(open_trace(opt)),
      gateway(open_gateway(opt, *trace)),
      faults(opt.random_faults, opt.schedule, opt.seed),
      pace{opt.pace, line && line->on_device(), opt.turnaround_ms, opt.late_delay},
      registers(opt.buffer_limit, opt.keep_delivered),
      current_path(line ? line->path() : gateway->url()) {}

// ---- arrivals ----

void Controller::Impl::run_feeder(int port, int fd, double bytes_per_second) {
  const timespec begin = monotonic_now();
  // With a rate, a chunk is a hundredth of a second's worth, so that arrivals trickle in: 1920
  // bytes per second gives 19 bytes, anything under 100 gives 1, and the top is 4096.
  std::size_t chunk = 4096;
  if (bytes_per_second > 0) {
    chunk = static_cast<std::size_t>(std::clamp(bytes_per_second / 100.0, 1.0, 4096.0));
  }
  std::vector<std::uint8_t> buffer(chunk);
  std::uint64_t fed = 0;
  for (;;) {
    // Watching stop_fd as well lets stop() end a feeder whose source stays silent. It is looked at
    // before the read, so a stop wins over waiting data.
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {waiter.stop_fd(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) == -1) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      trace->event("feed " + std::to_string(port) + ": " + std::strerror(errno));
      break;
    }
    {
      // Held for the copy alone: the pause below must not keep the serving thread from the
      // registers.
      const std::lock_guard lock(mutex);
      registers.feed(port, std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    fed += static_cast<std::uint64_t>(n);
    // The deadline comes from the total fed since begin, not from the last chunk, so small delays
    // do not add up: at 1000 bytes per second, 30 bytes fed means waiting until begin + 0.03 s. A
    // false return means stop came.
    if (bytes_per_second > 0 &&
        !waiter.wait_until(add_seconds(begin, static_cast<double>(fed) / bytes_per_second),
                           false)) {
      break;
    }
  }
  // Each way out of the loop is a break to here, so the count raised in feed_from() drops exactly
  // once, also after a read error or a stop.
  const std::lock_guard lock(mutex);
  --running_feeders;
}

// ---- shared by both ways of serving ----

void Controller::Impl::serve() {
  if (gateway) {
    serve_tcp();
  } else {
    serve_line();
  }
}

// Counting and setting busy share one lock, so no observer sees the request counted while idle()
// is still true.
void Controller::Impl::take_up(const Request& request) {
  const std::lock_guard lock(mutex);
  busy = true;
  registers.count_request(request);
}

void Controller::Impl::put_down() {
  const std::lock_guard lock(mutex);
  busy = false;
}

// Reply and accounting change under one lock; a concurrent feed() lands wholly before or wholly
// after them.
Bytes Controller::Impl::answer(const Request& request, DataFate fate) {
  const std::lock_guard lock(mutex);
  return registers.answer(request, fate);
}

// Take this mark before answer(): lost_in_flight() subtracts it from the later total. With 100
// before and 116 after, 16 bytes were lost. Only the serving thread answers, so the difference
// belongs to this one reply.
std::uint64_t Controller::Impl::delivered_so_far(const Request& request) {
  if (request.kind != RequestKind::data_read) return 0;
  const std::lock_guard lock(mutex);
  return registers.delivered_bytes(request.port);
}

void Controller::Impl::lost_in_flight(const Request& request, std::uint64_t delivered_before) {
  if (request.kind != RequestKind::data_read) return;
  const std::lock_guard lock(mutex);
  registers.lost_in_flight(request.port,
                           registers.delivered_bytes(request.port) - delivered_before);
}

// ---- on a line ----

void Controller::Impl::serve_line() {
  // Timer slack is a setting of the calling thread, so it is made here and not in the constructor.
  // At 1 ns the waits below end close to their deadlines, which millisecond pacing needs.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const double gap = line->on_device() ? device_gap_seconds : pty_gap_seconds;
  Bytes pending;
  timespec last_arrival{};
  while (!waiter.stopping()) {
    // With nothing pending there is no silence to measure, so poll waits until data or stop.
    int timeout_ms = -1;
    if (!pending.empty()) {
      // Truncating and adding 1 rounds up, so poll does not give up before the gap is over: 2.5 ms
      // left becomes 3 ms. A deadline well past becomes 0, since a negative timeout would wait
      // forever.
      const double left = to_seconds(last_arrival) + gap - to_seconds(monotonic_now());
      timeout_ms = std::max(0, static_cast<int>(left * 1000.0) + 1);
    }
    std::array<pollfd, 2> fds{{{line->fd(), POLLIN, 0}, {waiter.stop_fd(), POLLIN, 0}}};
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready == -1) {
      if (errno == EINTR) continue;
      trace->event(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      std::array<std::uint8_t, 1024> chunk{};
      const ssize_t n = read(line->fd(), chunk.data(), chunk.size());
      if (n > 0) {
        last_arrival = monotonic_now();
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
        take_frames(pending, last_arrival, false);
        continue;
      }
      if (n == -1 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    // POLLIN is in the mask for a descriptor that polls readable but whose read gave end of file
    // or a hard error; without the pause poll would return at once, again and again.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLIN)) != 0) {
      // Cannot happen on a pty while we hold the slave; on a device, do not spin.
      waiter.wait_for(0.01, false);
      continue;
    }
    // A timeout means the gap passed without a byte. The present time then serves as the arrival
    // from which the reply's delay runs.
    if (ready == 0 && !pending.empty()) take_frames(pending, monotonic_now(), true);
  }
}

// Handles the complete requests at the front of pending. At a silence (gap_over) whatever is
// pending is a frame, complete or not.
void Controller::Impl::take_frames(Bytes& pending, timespec arrival, bool gap_over) {
  while (!pending.empty() && !waiter.stopping()) {
    const std::size_t expected = expected_request_length(pending);
    const bool known = expected != length_unknown_yet && expected != ends_at_gap;
    // The whole of pending is the frame unless a known length cuts it shorter: with 11 bytes
    // pending and 8 expected, 8 are taken and 3 stay for the next round.
    std::size_t size = pending.size();
    if (known && pending.size() >= expected) {
      size = expected;
    } else if (!gap_over) {
      return;  // more is on its way
    }
    const Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
    if (!handle(frame, arrival)) {  // the line was hung up: what was pending went with it
      pending.clear();
      return;
    }
    // What came in the same burst as a damaged frame cannot be trusted to start a frame.
    if (!crc_ok(frame)) pending.clear();
  }
}

// One exchange; false if the line was hung up (or stop came) on the way.
bool Controller::Impl::handle(const Bytes& frame, timespec arrival) {
  trace->record(Direction::request, frame, "");
  const Request request = decode_request(frame);
  // An ignored request is traced but goes no further: it does not advance the fault plan, count as
  // a request or make the controller busy.
  if (request.kind == RequestKind::ignored) {
    trace->event(request.why_ignored);
    return true;
  }
  // Read anew for each request, because the client may change its speed between two of them.
  const LineSettings settings = line_for_timing();
  const FaultKind& fault = kind_of(faults.decide(request));
  take_up(request);
  // Clears busy on each return below, including those for stop and hang-up.
  struct PutDown {
    Impl& impl;
    ~PutDown() { impl.put_down(); }
  } const put_down_at_end{*this};
  // The wait is worked out before the reply exists, so the fault's row has to supply its length.
  const double wait =
      reply_wait_seconds(pace, settings, frame.size(), fault.wire_length(request), fault.held);
  // Stopping here leaves the registers' data untouched, as answer() has not run yet.
  if (!waiter.wait_until(add_seconds(arrival, wait))) return false;
  const std::uint64_t delivered_before = delivered_so_far(request);
  Bytes good = answer(request, fault.data);
  // May come back empty; write_reply() then sends no bytes but still records an entry with the
  // fault's name.
  const Bytes reply = faults.shape(std::move(good), request, fault.fault);
  write_reply(reply, fault.fault == Fault::none ? "" : std::string(fault.name));
  if (fault.hangup == Hangup::none) return true;
  // The row counted the data as delivered when the reply was made. If the client left it unread,
  // the hang-up destroys it, and those bytes are moved to the faulted ones.
  if (fault.hangup == Hangup::after_reply) {
    bool left_unread = false;
    const std::string seen = line->wait_until_read(waiter, left_unread);
    if (!seen.empty()) trace->event(seen);
    if (left_unread) lost_in_flight(request, delivered_before);
  }
  if (line->on_device()) {
    trace->event("hangup: not possible on a device; no reply instead");
    return true;
  }
  hang_up();
  return false;
}

// Notes what the client has set for line_settings() and returns what to time by. Unreadable
// settings leave the last known ones in place; these, and a speed of 0, which gives no character
// time, fall back to device_baud with 8N2.
LineSettings Controller::Impl::line_for_timing() {
  const std::optional<LineSettings> settings = line->settings();
  {
    const std::lock_guard lock(mutex);
    if (settings) last_line = settings;
  }
  if (!settings || settings->baud == 0) {
    return line_settings_8n2(static_cast<unsigned>(opt.device_baud));
  }
  return *settings;
}

// Writes the reply (nothing if empty) and records what went out.
void Controller::Impl::write_reply(const Bytes& reply, std::string note) const {
  std::string error;
  // stop_fd lets stop() break off a write that is stuck. done may be less than the reply, and the
  // trace then holds just that first part.
  const std::size_t done = line->write(reply, waiter.stop_fd(), error);
  if (!error.empty()) trace->event("reply cut short: " + error);
  trace->record(Direction::reply, std::span(reply).first(done), std::move(note));
}

// A new pty takes over; the link is re-pointed to it before the old one goes, or after the
// outage, during which the link is absent.
void Controller::Impl::hang_up() {
  const bool outage = opt.hangup_outage.count() > 0;
  if (outage) line->remove_link();
  try {
    // The callback gets the new pty's path. It lets go of the mutex before tracing, as the two
    // locks are not held together.
    line->hang_up([&](const std::string& path) {
      {
        const std::lock_guard lock(mutex);
        ++hangup_count;
      }
      trace->event("hangup");
      if (!outage) show_device(path);
    });
  } catch (const std::system_error& error) {
    trace->event(std::string("hangup failed: ") + error.what());
    return;
  }
  if (outage) {
    // Until the outage is over device_path() still gives the old path. A stop during it returns
    // without making the link again.
    if (!waiter.wait_for(static_cast<double>(opt.hangup_outage.count()) / 1000.0)) return;
    show_device(line->path());
  }
}

// The path is noted before the link leads to it: whoever finds the link finds device_path()
// already agreeing with it.
void Controller::Impl::show_device(const std::string& path) {
  {
    const std::lock_guard lock(mutex);
    current_path = path;
  }
  // A link that cannot be made is only traced: the new pty works without it, and device_path()
  // already names it.
  try {
    line->point_link(path);
  } catch (const std::system_error& error) {
    trace->event(std::string("link: ") + error.what());
  }
  trace->event("device " + path);
}

Controller::Controller(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Needed even if the caller never stops it: destroying a std::thread that is still joinable ends
// the process.
Controller::~Controller() {
  stop();
}

std::string Controller::device_path() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->current_path;
}

void Controller::start() {
  {
    // Test and set under one lock, so that two callers cannot launch two threads. After stop()
    // there is nothing left to serve on, hence no second start.
    const std::lock_guard lock(impl_->mutex);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
  }
  impl_->server = std::thread([this] { impl_->serve(); });
}

// The order matters. Setting stopped first keeps feed_from() from adding threads, then the waiter
// wakes the ones that run. They are joined without the mutex, which they take themselves on their
// way out; holding it would deadlock. The line and the gateway close last, when no thread uses
// them.
void Controller::stop() {
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->waiter.stop();
  if (impl_->server.joinable()) impl_->server.join();
  std::vector<std::thread> feeders;
  {
    const std::lock_guard lock(impl_->mutex);
    feeders.swap(impl_->feeders);
  }
  for (auto& feeder : feeders) feeder.join();
  impl_->line.reset();     // closes it and removes the link
  impl_->gateway.reset();  // closes the connections and the listener
}

void Controller::feed(int port, std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(impl_->mutex);
  impl_->registers.feed(port, bytes);
}

void Controller::feed_from(int port, int fd, double bytes_per_second) {
  check_port(port);
  const std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  // Counted here and not in the new thread, so feeds_finished() cannot be true before that thread
  // gets going.
  ++impl_->running_feeders;
  impl_->feeders.emplace_back(
      [this, port, fd, bytes_per_second] { impl_->run_feeder(port, fd, bytes_per_second); });
}

void Controller::set_count_override(int port, std::optional<std::uint16_t> value) {
  const std::lock_guard lock(impl_->mutex);
  impl_->registers.set_count_override(port, value);
}

PortAccount Controller::account(int port) const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->registers.account(port);
}

std::optional<LineSettings> Controller::line_settings() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->last_line;
}

std::vector<TraceEntry> Controller::trace() const {
  return impl_->trace->entries();
}

bool Controller::feeds_finished() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->running_feeders == 0;
}

// Busy covers the paced delay as well as the write. Bytes that have arrived but are not yet taken
// up as a request do not show here.
bool Controller::idle() const {
  const std::lock_guard lock(impl_->mutex);
  return !impl_->busy;
}

// On a line the count rises before the new path is noted, so a higher count does not yet mean that
// device_path() has changed.
unsigned Controller::hangups() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->hangup_count;
}

std::uint16_t Controller::tcp_port() const {
  return impl_->gateway ? impl_->gateway->port() : 0;
}

void Controller::restart_gateway() {
  const std::lock_guard lock(impl_->mutex);  // the gateway goes only in stop()
  if (impl_->gateway && !impl_->stopped) impl_->gateway->ask_restart();
}

unsigned Controller::restarts() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->restart_count;
}

std::size_t Controller::connections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->gateway && !impl_->stopped ? impl_->gateway->connection_count() : 0;
}

}  // namespace tapsim
