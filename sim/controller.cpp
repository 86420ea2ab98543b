#include "controller.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "frames.hpp"
#include "line.hpp"

namespace tapsim {

using detail::Bytes;
using detail::Request;
using detail::RequestKind;

namespace {

constexpr std::array<std::pair<Fault, std::string_view>, 11> fault_names{{
    {Fault::none, "none"},
    {Fault::no_reply, "no-reply"},
    {Fault::bad_crc, "bad-crc"},
    {Fault::exception, "exception"},
    {Fault::truncated, "truncated"},
    {Fault::wrong_byte_count, "wrong-byte-count"},
    {Fault::garbage, "garbage"},
    {Fault::late, "late"},
    {Fault::duplicate, "duplicate"},
    {Fault::hangup, "hangup"},
    {Fault::hangup_after_reply, "hangup-after-reply"},
}};

// A frame of a function other than the fixed-length ones ends at this much silence.
constexpr double pty_gap_seconds = 0.004;
constexpr double device_gap_seconds = 0.05;  // USB adapters deliver in chunks
constexpr std::uint8_t server_failure = 0x04;
constexpr double spin_seconds = 150e-6;  // the end of a wait is spun, not slept

void check_port(int port) {
  if (port != 0 && port != 1) throw std::invalid_argument("port must be 0 or 1");
}

// Whether the real bytes a data reply carried count as delivered, faulted, or stay waiting.
enum class DataFate { delivered, faulted, kept };

DataFate data_fate(Fault fault) {
  switch (fault) {
    case Fault::none:
    case Fault::duplicate:
    case Fault::hangup_after_reply:
      return DataFate::delivered;
    case Fault::exception:
      return DataFate::kept;
    default:
      return DataFate::faulted;
  }
}

// Length on the wire of the reply as the fault shapes it (for pacing).
std::size_t faulted_length(Fault fault, const Request& request) {
  const std::size_t good = detail::reply_length(request);
  switch (fault) {
    case Fault::exception:
      return 5;
    case Fault::truncated:
      return good - 2;
    case Fault::wrong_byte_count:
      if (request.kind == RequestKind::exception) return 6;
      return request.quantity > 1 ? good - 2 : good + 2;
    default:
      return good;
  }
}

}  // namespace

std::optional<Fault> fault_from_name(std::string_view name) {
  for (const auto& [fault, text] : fault_names) {
    if (text == name) return fault;
  }
  return std::nullopt;
}

std::string_view fault_name(Fault fault) {
  for (const auto& [value, text] : fault_names) {
    if (value == fault) return text;
  }
  return "?";
}

struct Controller::Impl {
  explicit Impl(Options options) : opt(std::move(options)), decisions(opt.seed), noise(~opt.seed) {}

  Options opt;

  // Shared state, under mu.
  mutable std::mutex mu;
  std::array<std::deque<std::uint8_t>, 2> buffers;
  std::array<PortAccount, 2> accounts;
  std::array<std::optional<std::uint16_t>, 2> overrides;
  std::optional<LineSettings> last_line;
  std::vector<TraceEntry> trace;
  std::FILE* trace_file = nullptr;
  std::string current_path;
  unsigned hangup_count = 0;
  bool busy = false;
  int running_feeders = 0;
  std::vector<std::thread> feeders;

  // The line. Set up by the constructor, then touched only by the serving thread.
  bool on_device = false;
  detail::Pty pty;  // on a device, pty.master is the device and own_slave is -1
  int wake = -1;    // eventfd, readable once stopping
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;
  std::thread server;

  // Fault decisions (serving thread only).
  std::mt19937_64 decisions;
  std::mt19937_64 noise;  // garbage bytes; separate so that they do not shift the decisions
  std::array<std::array<std::uint64_t, 3>, 3> matching{};  // [port + 1][target]
  std::vector<bool> fired;

  // ---- set-up and shutdown ----

  void open_line() {
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake == -1) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (!opt.device.empty()) {
      if (!opt.link.empty()) {
        throw std::invalid_argument("--link needs a pseudo-terminal; it cannot go with --device");
      }
      on_device = true;
      pty.master = detail::open_device(opt.device, opt.device_baud);
      pty.slave_path = opt.device;
    } else {
      pty = detail::open_pty();
    }
    current_path = pty.slave_path;
    if (!opt.link.empty()) {
      struct stat info {};
      if (lstat(opt.link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        throw std::invalid_argument("--link " + opt.link +
                                    ": exists and is not a symbolic link; not replacing it");
      }
      try {
        detail::point_link(opt.link, pty.slave_path);
      } catch (const std::system_error& error) {
        throw std::invalid_argument("--link " + opt.link + ": " + error.code().message());
      }
    }
    if (!opt.trace_path.empty()) {
      trace_file = std::fopen(opt.trace_path.c_str(), "we");
      if (trace_file == nullptr) {
        throw std::invalid_argument("cannot write trace file " + opt.trace_path + ": " +
                                    std::strerror(errno));
      }
      std::setvbuf(trace_file, nullptr, _IOLBF, 0);
    }
    fired.assign(opt.schedule.size(), false);
  }

  void release() {
    detail::close_pty(pty);
    if (!opt.link.empty()) detail::remove_link(opt.link);
    if (trace_file != nullptr) std::fclose(trace_file);
    trace_file = nullptr;
    if (wake >= 0) close(wake);
    wake = -1;
  }

  // ---- waiting ----

  bool stop_requested() const { return stopping.load(std::memory_order_relaxed); }

  // Sleeps until the CLOCK_MONOTONIC deadline; false if stop() came first. Long waits poll the
  // wake-up descriptor; the last 2 ms are an absolute clock_nanosleep (the serving thread's timer
  // slack is 1 ns) and, when spin_the_end, a spin over the last 150 us.
  bool wait_until(timespec deadline, bool spin_the_end = true) {
    for (;;) {
      if (stop_requested()) return false;
      const timespec now = detail::monotonic_now();
      if (detail::reached(deadline, now)) return true;
      const double left = detail::to_seconds(deadline) - detail::to_seconds(now);
      if (left > 0.002) {
        const timespec timeout = detail::add_seconds({0, 0}, left - 0.001);
        pollfd stop_fd{wake, POLLIN, 0};
        if (ppoll(&stop_fd, 1, &timeout, nullptr) > 0) return false;
        continue;
      }
      // Waking from a sleep takes tens of microseconds; sleep to just short of the deadline and
      // spin the rest, so that the reply goes out on time rather than late by that much.
      const timespec wake_at =
          spin_the_end ? detail::add_seconds(deadline, -spin_seconds) : deadline;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_at, nullptr) == EINTR) {
      }
      while (!detail::reached(deadline, detail::monotonic_now())) {
      }
      return !stop_requested();
    }
  }

  // ---- trace ----

  void record(Direction direction, std::span<const std::uint8_t> bytes, std::string note) {
    TraceEntry entry{detail::to_seconds(detail::monotonic_now()), direction,
                     Bytes(bytes.begin(), bytes.end()), std::move(note)};
    const std::lock_guard lock(mu);
    if (trace_file != nullptr) {
      const std::string line = format_trace_line(entry) + "\n";
      std::fputs(line.c_str(), trace_file);
    }
    if (opt.keep_trace) trace.push_back(std::move(entry));
  }

  void event(std::string text) { record(Direction::event, {}, std::move(text)); }

  // ---- arrivals ----

  void feed(int port, std::span<const std::uint8_t> bytes) {
    const std::lock_guard lock(mu);
    auto& buffer = buffers.at(static_cast<std::size_t>(port));
    auto& account = accounts.at(static_cast<std::size_t>(port));
    account.arrived_bytes += bytes.size();
    const std::size_t room =
        buffer.size() < opt.buffer_limit ? opt.buffer_limit - buffer.size() : 0;
    const std::size_t take = std::min(room, bytes.size());
    buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    account.overflow_bytes += bytes.size() - take;
  }

  void run_feeder(int port, int fd, double bytes_per_second) {
    const timespec begin = detail::monotonic_now();
    std::size_t chunk = 4096;
    if (bytes_per_second > 0) {
      chunk = static_cast<std::size_t>(std::clamp(bytes_per_second / 100.0, 1.0, 4096.0));
    }
    std::vector<std::uint8_t> buffer(chunk);
    std::uint64_t fed = 0;
    for (;;) {
      std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), -1) == -1) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        event("feed " + std::to_string(port) + ": " + std::strerror(errno));
        break;
      }
      feed(port, std::span(buffer.data(), static_cast<std::size_t>(n)));
      fed += static_cast<std::uint64_t>(n);
      if (bytes_per_second > 0 &&
          !wait_until(detail::add_seconds(begin, static_cast<double>(fed) / bytes_per_second),
                      false)) {
        break;
      }
    }
    const std::lock_guard lock(mu);
    --running_feeders;
  }

  // ---- serving ----

  void serve() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const double gap = on_device ? device_gap_seconds : pty_gap_seconds;
    Bytes pending;
    timespec last_arrival{};
    while (!stop_requested()) {
      int timeout_ms = -1;
      if (!pending.empty()) {
        const double left =
            detail::to_seconds(last_arrival) + gap - detail::to_seconds(detail::monotonic_now());
        timeout_ms = std::max(0, static_cast<int>(left * 1000.0) + 1);
      }
      std::array<pollfd, 2> fds{{{pty.master, POLLIN, 0}, {wake, POLLIN, 0}}};
      const int ready = poll(fds.data(), fds.size(), timeout_ms);
      if (ready == -1) {
        if (errno == EINTR) continue;
        event(std::string("poll: ") + std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        std::array<std::uint8_t, 1024> chunk{};
        const ssize_t n = read(pty.master, chunk.data(), chunk.size());
        if (n > 0) {
          last_arrival = detail::monotonic_now();
          pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
          take_frames(pending, last_arrival, false);
          continue;
        }
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) continue;
      }
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLIN)) != 0) {
        // Cannot happen on a pty while we hold the slave; on a device, do not spin.
        wait_until(detail::add_seconds(detail::monotonic_now(), 0.01), false);
        continue;
      }
      if (ready == 0 && !pending.empty()) {
        take_frames(pending, detail::monotonic_now(), true);
      }
    }
  }

  // Handles the complete requests at the front of pending. At a silence (gap_over) whatever is
  // pending is a frame, complete or not.
  void take_frames(Bytes& pending, timespec arrival, bool gap_over) {
    while (!pending.empty() && !stop_requested()) {
      const std::size_t expected = detail::expected_request_length(pending);
      const bool known = expected != detail::length_unknown_yet && expected != detail::ends_at_gap;
      std::size_t size = pending.size();
      if (known && pending.size() >= expected) {
        size = expected;
      } else if (!gap_over) {
        return;  // more is on its way
      }
      const Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      const bool good_crc = detail::crc_ok(frame);
      if (!handle(frame, arrival)) {  // the line was hung up: what was pending went with it
        pending.clear();
        return;
      }
      // What came in the same burst as a damaged frame cannot be trusted to start a frame.
      if (!good_crc) pending.clear();
    }
  }

  // Counts the request among the matching ones and decides its reply's fault.
  Fault decide_fault(const Request& request) {
    const int target = request.kind == RequestKind::count_read  ? static_cast<int>(Target::count)
                       : request.kind == RequestKind::data_read ? static_cast<int>(Target::data)
                                                                : -1;
    auto bump = [&](int port) {
      auto& row = matching.at(static_cast<std::size_t>(port) + 1);
      ++row[static_cast<std::size_t>(Target::any)];
      if (target >= 0) ++row.at(static_cast<std::size_t>(target));
    };
    bump(-1);
    if (request.port >= 0) bump(request.port);

    Fault chosen = Fault::none;
    for (std::size_t i = 0; i < opt.schedule.size(); ++i) {
      const ScheduledFault& entry = opt.schedule[i];
      if (fired[i] || chosen != Fault::none) continue;
      if (entry.port != -1 && entry.port != request.port) continue;
      if (entry.target != Target::any && static_cast<int>(entry.target) != target) continue;
      if (entry.port < -1 || entry.port > 1) continue;
      const auto seen = matching.at(static_cast<std::size_t>(entry.port) + 1)
                            .at(static_cast<std::size_t>(entry.target));
      if (seen == entry.nth) {
        fired[i] = true;
        chosen = entry.fault;
      }
    }
    // Every reply draws once per random fault, whatever happens, so that a seed reproduces the
    // whole sequence of decisions.
    for (const RandomFault& random : opt.random_faults) {
      const double draw = static_cast<double>(decisions() >> 11U) * 0x1.0p-53;
      if (chosen == Fault::none && draw < random.rate) chosen = random.fault;
    }
    return chosen;
  }

  LineSettings line_for_timing() {
    std::optional<LineSettings> line = detail::read_line_settings(pty.master);
    {
      const std::lock_guard lock(mu);
      if (line) last_line = line;
    }
    if (!line || line->baud == 0) return line_settings_8n2(static_cast<unsigned>(opt.device_baud));
    return *line;
  }

  // Builds the good reply from the controller's state at this moment and applies the fault,
  // taking data from the buffer and updating the accounts. Returns the bytes to write.
  Bytes build_reply(const Request& request, Fault fault) {
    Bytes good;
    const std::lock_guard lock(mu);
    if (request.kind == RequestKind::count_read) {
      const auto port = static_cast<std::size_t>(request.port);
      const std::size_t waiting = buffers.at(port).size();
      good = detail::count_reply(overrides.at(port).value_or(
          static_cast<std::uint16_t>(std::min<std::size_t>(waiting, 0xFFFF))));
    } else if (request.kind == RequestKind::data_read) {
      const auto port = static_cast<std::size_t>(request.port);
      auto& buffer = buffers.at(port);
      auto& account = accounts.at(port);
      const std::size_t real =
          std::min<std::size_t>(std::size_t{2} * request.quantity, buffer.size());
      const Bytes data(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(real));
      good = detail::data_reply(data, request.quantity);
      switch (data_fate(fault)) {
        case DataFate::delivered:
          if (opt.keep_delivered) {
            account.delivered.insert(account.delivered.end(), data.begin(), data.end());
          }
          account.delivered_bytes += real;
          buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(real));
          break;
        case DataFate::faulted:
          account.faulted_bytes += real;
          buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(real));
          break;
        case DataFate::kept:
          break;
      }
    } else {
      good = detail::exception_reply(request.function, request.exception_code);
    }
    return apply_fault(good, request, fault);
  }

  Bytes apply_fault(Bytes good, const Request& request, Fault fault) {
    switch (fault) {
      case Fault::none:
      case Fault::late:
      case Fault::hangup_after_reply:
        return good;
      case Fault::no_reply:
      case Fault::hangup:
        return {};
      case Fault::bad_crc:
        good.back() ^= 0xFFU;
        return good;
      case Fault::exception:
        return detail::exception_reply(request.function, server_failure);
      case Fault::truncated:
        good.resize(good.size() - 2);
        return good;
      case Fault::wrong_byte_count: {
        if (request.kind == RequestKind::exception) {
          Bytes frame{unit_id, request.function, 1, 0};
          detail::append_crc(frame);
          return frame;
        }
        const std::size_t size =
            request.quantity > 1 ? 2U * request.quantity - 2 : 2U * request.quantity + 2;
        Bytes frame(good.begin(), good.end() - 2);
        frame[2] = static_cast<std::uint8_t>(size);
        frame.resize(3 + size, 0);
        detail::append_crc(frame);
        return frame;
      }
      case Fault::garbage: {
        Bytes frame(good.size());
        std::generate(frame.begin(), frame.end(),
                      [this] { return static_cast<std::uint8_t>(noise() & 0xFFU); });
        if (detail::crc_ok(frame)) frame.back() ^= 0xFFU;  // never a valid frame by chance
        return frame;
      }
      case Fault::duplicate: {
        Bytes twice = good;
        twice.insert(twice.end(), good.begin(), good.end());
        return twice;
      }
    }
    return good;
  }

  // Writes all of bytes to the line, waiting briefly if the client does not read.
  void write_reply(const Bytes& bytes, std::string_view note) {
    std::size_t done = 0;
    const timespec give_up = detail::add_seconds(detail::monotonic_now(), 0.5);
    while (done < bytes.size()) {
      const ssize_t n = write(pty.master, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == -1 && errno == EINTR) continue;
      if (n == -1 && errno == EAGAIN && !detail::reached(give_up, detail::monotonic_now())) {
        std::array<pollfd, 2> fds{{{pty.master, POLLOUT, 0}, {wake, POLLIN, 0}}};
        poll(fds.data(), fds.size(), 10);
        if (fds[1].revents != 0) break;
        continue;
      }
      event("reply cut short: " + std::string(n == -1 ? std::strerror(errno) : "line full"));
      break;
    }
    record(Direction::reply, std::span(bytes.data(), done), std::string(note));
  }

  // Handles one frame; false if the line was hung up (or stop came) while doing so.
  bool handle(const Bytes& frame, timespec arrival) {
    record(Direction::request, frame, "");
    const Request request = detail::decode_request(frame);
    if (request.kind == RequestKind::ignored) {
      event(request.why_ignored);
      return true;
    }
    const LineSettings line = line_for_timing();
    const Fault fault = decide_fault(request);
    {
      const std::lock_guard lock(mu);
      busy = true;
      if (request.kind == RequestKind::count_read) {
        ++accounts.at(static_cast<std::size_t>(request.port)).count_requests;
      }
      if (request.kind == RequestKind::data_read) {
        ++accounts.at(static_cast<std::size_t>(request.port)).data_requests;
      }
    }
    struct NotBusy {
      Impl* impl;
      ~NotBusy() {
        const std::lock_guard lock(impl->mu);
        impl->busy = false;
      }
    } const not_busy{this};

    timespec deadline = arrival;
    if (fault == Fault::late) {
      deadline = detail::add_seconds(arrival, static_cast<double>(opt.late_delay.count()) / 1000.0);
    } else if (opt.pace) {
      const std::size_t reply_chars = faulted_length(fault, request);
      const double delay =
          on_device ? silence_seconds(line) + opt.turnaround_ms / 1e3
                    : reply_delay_seconds(frame.size(), reply_chars, line, opt.turnaround_ms);
      deadline = detail::add_seconds(arrival, delay);
    }
    if (!wait_until(deadline)) return false;

    const Bytes reply = build_reply(request, fault);
    const std::string note(fault == Fault::none ? "" : fault_name(fault));
    if (fault == Fault::hangup || fault == Fault::hangup_after_reply) {
      if (fault == Fault::hangup_after_reply) {
        write_reply(reply, note);
        const std::string seen = wait_until_read();
        if (!seen.empty()) event(seen);
      } else {
        record(Direction::reply, {}, note);
      }
      if (on_device) {
        event("hangup: not possible on a device; no reply instead");
        return true;
      }
      hang_up();
      return false;
    }
    if (reply.empty()) {
      record(Direction::reply, {}, note);
    } else {
      write_reply(reply, note);
    }
    return true;
  }

  // After a reply that is to be followed by a hang-up: the hang-up flushes what the client has
  // not read yet, so wait until it has read the reply (or sent its next request), watching the
  // slave's input queue closely so as to hang up before the client's next request if we can.
  // Returns what was seen, for the trace.
  std::string wait_until_read() {
    const double begin = detail::to_seconds(detail::monotonic_now());
    bool seen = false;  // the reply reached the slave's input queue (it takes a moment)
    for (;;) {
      int unread = 0;
      if (pty.own_slave >= 0 && ioctl(pty.own_slave, FIONREAD, &unread) == -1) return "";
      if (unread > 0) seen = true;
      const double elapsed = detail::to_seconds(detail::monotonic_now()) - begin;
      if (unread == 0 && seen) return "reply read; next request not yet sent";
      pollfd next{pty.master, POLLIN, 0};
      if (poll(&next, 1, 0) > 0) return "reply read; next request already sent";
      if (unread == 0 && elapsed > 0.05) return "reply read";
      if (elapsed > 1.0) return "reply not read within 1 s";
      if (stop_requested()) return "";
      if (elapsed > 0.005) {
        wait_until(detail::add_seconds(detail::monotonic_now(), 0.0002), false);
      } else {
        std::this_thread::yield();
      }
    }
  }

  // As when the adapter is pulled out: the client's descriptor reads end-of-file and fails
  // writes and tcflush with EIO. A new pty takes over; the link is re-pointed to it at once, or
  // after the outage, during which the link is absent.
  void hang_up() {
    const bool outage = opt.hangup_outage.count() > 0;
    if (!opt.link.empty() && outage) detail::remove_link(opt.link);
    detail::Pty fresh;
    try {
      fresh = detail::open_pty();
    } catch (const std::system_error& error) {
      event(std::string("hangup failed: ") + error.what());
      return;
    }
    {
      const std::lock_guard lock(mu);
      ++hangup_count;
    }
    event("hangup");
    if (!outage) show_device(fresh.slave_path);
    detail::Pty old = std::exchange(pty, fresh);
    detail::close_pty(old);  // the client sees the hang-up from here on
    if (outage) {
      const timespec back = detail::add_seconds(
          detail::monotonic_now(), static_cast<double>(opt.hangup_outage.count()) / 1000.0);
      if (!wait_until(back)) return;
      show_device(fresh.slave_path);
    }
  }

  void show_device(const std::string& path) {
    if (!opt.link.empty()) {
      try {
        detail::point_link(opt.link, path);
      } catch (const std::system_error& error) {
        event(std::string("link: ") + error.what());
      }
    }
    {
      const std::lock_guard lock(mu);
      current_path = path;
    }
    event("device " + path);
  }
};

Controller::Controller(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  try {
    impl_->open_line();
  } catch (...) {
    impl_->release();
    throw;
  }
}

Controller::~Controller() {
  stop();
}

std::string Controller::device_path() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->current_path;
}

void Controller::start() {
  {
    const std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
  }
  impl_->server = std::thread([this] { impl_->serve(); });
}

void Controller::stop() {
  {
    const std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->stopping = true;
  const std::uint64_t one = 1;
  if (write(impl_->wake, &one, sizeof one) == -1) {
    // The eventfd cannot be full after one write; nothing to do.
  }
  if (impl_->server.joinable()) impl_->server.join();
  std::vector<std::thread> feeders;
  {
    const std::lock_guard lock(impl_->mu);
    feeders.swap(impl_->feeders);
  }
  for (auto& feeder : feeders) feeder.join();
  impl_->release();
}

void Controller::feed(int port, std::span<const std::uint8_t> bytes) {
  check_port(port);
  impl_->feed(port, bytes);
}

void Controller::feed_from(int port, int fd, double bytes_per_second) {
  check_port(port);
  const std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  ++impl_->running_feeders;
  impl_->feeders.emplace_back(
      [this, port, fd, bytes_per_second] { impl_->run_feeder(port, fd, bytes_per_second); });
}

void Controller::set_count_override(int port, std::optional<std::uint16_t> value) {
  check_port(port);
  const std::lock_guard lock(impl_->mu);
  impl_->overrides.at(static_cast<std::size_t>(port)) = value;
}

PortAccount Controller::account(int port) const {
  check_port(port);
  const std::lock_guard lock(impl_->mu);
  PortAccount account = impl_->accounts.at(static_cast<std::size_t>(port));
  account.waiting = impl_->buffers.at(static_cast<std::size_t>(port)).size();
  return account;
}

std::optional<LineSettings> Controller::line_settings() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->last_line;
}

std::vector<TraceEntry> Controller::trace() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->trace;
}

bool Controller::feeds_finished() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->running_feeders == 0;
}

bool Controller::idle() const {
  const std::lock_guard lock(impl_->mu);
  return !impl_->busy;
}

unsigned Controller::hangups() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->hangup_count;
}

}  // namespace tapsim
