#include "poll_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "output.hpp"
#include "port_metrics.hpp"
#include "posix_basics.hpp"
#include "signals.hpp"

namespace tapline {
namespace {

constexpr int max_registers_per_pass = 64;  // 128 bytes: what the controller promises to answer
constexpr int max_stray_replies = 3;        // replies to skip while looking for our own
constexpr double reopen_interval = 0.5;     // between tries to open a line that is gone
// A gateway that has sent nothing for this long (two failed reads in a row) is taken for gone
// without having closed the connection (its power or its link cut): it is connected anew.
constexpr double silent_gateway_limit = 5.0;
// Once a late reply starts to come in, how long its rest may take to follow.
constexpr double late_reply_tail = 0.05;

void write_to_stderr(const std::string& text) {
  write_all(STDERR_FILENO, text);  // if it fails there is nowhere to report to; polling goes on
}

// Whether this tapline holds the line's turn.
enum class Phase { in_turn, between_turns };

// The safe point between exchanges, where signals are acted on. Status lines and the metrics
// file wait until the turn is given back: a blocked standard error or a slow disk must not hold
// up the line for other taplines. Only a stop writes the figures at once, as its last act.
void between_exchanges(const Link& link, const Stats& stats, Phase phase) {
  if (stop_requested()) update_metrics(link.name, stats, Update::now);
  stop_if_signalled();
  if (phase == Phase::in_turn) return;
  for (int asked = take_status_requests(); asked > 0; --asked) {
    write_to_stderr(status_line(link.name, stats, monotonic_seconds()));
  }
  update_metrics(link.name, stats, Update::when_due);
}

// Waits without holding up a stop or a status request.
void pause_for(double seconds, const Link& link, const Stats& stats, Phase phase) {
  timespec left{
      static_cast<time_t>(seconds),
      static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) between_exchanges(link, stats, phase);
}

// Errors after which the descriptor is useless: the line was hung up, the adapter pulled, the
// gateway's connection reset or closed (the library reports a closed one as ECONNRESET).
bool line_lost(int error) {
  return error == EIO || error == ECONNRESET || error == EBADF || error == EPIPE ||
         error == ENXIO || error == ENODEV || error == ENOTCONN || error == ECONNABORTED ||
         error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == ENETDOWN || error == EHOSTDOWN;
}

// What the loop has said about a line that came back but cannot be used yet: each is said once
// while it lasts.
struct WaitNotes {
  bool port_taken = false;
  bool held_elsewhere = false;
};

void note_once(bool& said, const std::string& text) {
  if (said) return;
  write_to_stderr(text);
  said = true;
}

// Opens the line again by name after it was lost. False while it cannot be used yet.
bool line_ready(Link& link, Stats& stats, WaitNotes& notes) {
  if (line_open(link)) return true;
  const std::string device(link.name.device);
  switch (open_line(link, Opening::again).outcome) {
    case Opened::ready:
      notes = {};
      ++stats.reopened;
      return true;
    case Opened::port_taken:
      note_once(notes.port_taken, "tapline: port " + std::to_string(link.name.port) + " on " +
                                      device +
                                      " is drained by another tapline since the line came "
                                      "back; waiting\n");
      return false;
    case Opened::held_elsewhere:
      note_once(
          notes.held_elsewhere,
          "tapline: " + device + " is held by another program since the line came back; waiting\n");
      return false;
    default:
      return false;  // not there yet, or moved under us: the next try sees
  }
}

// True if frame (as libmodbus received it, CRC included and checked) answers a read of nb
// registers; its values then go to dest.
bool take_reply(const std::uint8_t* frame, int length, int nb, std::uint16_t* dest) {
  const int data_bytes = 2 * nb;
  if (length != 3 + data_bytes + 2 || frame[0] != 1 || frame[1] != 0x03 || frame[2] != data_bytes) {
    return false;
  }
  for (int i = 0; i < nb; ++i) {
    dest[i] = static_cast<std::uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]);
  }
  return true;
}

// After a reply of the wrong shape: that was the reply to an earlier request, come after the
// library gave up on it; the controller answers in order, so the reply to this request follows.
// Taking that one, rather than leaving it to be mistaken for the reply to the next request,
// keeps every later exchange in step and loses no data reply.
bool take_own_reply(modbus_t* ctx, int nb, std::uint16_t* dest) {
  for (int stray = 0; stray < max_stray_replies && errno == EMBBADDATA; ++stray) {
    std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> frame{};
    const int length = modbus_receive_confirmation(ctx, frame.data());
    if (length <= 0) return false;
    if (take_reply(frame.data(), length, nb, dest)) return true;
    errno = EMBBADDATA;
  }
  return false;
}

// After the controller did not answer in time, its reply may still be on its way. Landing
// after the next request it would pass for that request's reply, and when both have the same
// shape (a count and a one-register data read) nothing can tell them apart. Give it two more
// response timeouts to land, within this turn, so that the discard before the next request
// takes it.
void let_late_reply_land(const Link& link, const Stats& stats) {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  modbus_get_response_timeout(link.ctx, &seconds, &microseconds);
  pause_for(2 * (seconds + microseconds / 1e6), link, stats, Phase::in_turn);
}

// Over a gateway's connection, a reply that comes after the response timeout stays in the
// socket. The next read would take it first, refuse it for its transaction id, and leave its own
// reply behind for the read after: every read would then fail. So whatever is still on its way
// is waited for, up to one more response timeout, and thrown away: the next request starts in
// step. Waits without holding up a stop.
void drain_late_replies(const Link& link, const Stats& stats) {
  between_exchanges(link, stats, Phase::in_turn);  // a stop that came during the read
  const int socket = modbus_get_socket(link.ctx);
  double deadline = monotonic_seconds() + gateway_response_timeout;
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return;
    pollfd wait{socket, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::ceil(left * 1000)));
    if (ready == -1 && errno == EINTR) {
      between_exchanges(link, stats, Phase::in_turn);
      continue;
    }
    // Nothing came; or the connection ended, which the next exchange finds out.
    if (ready <= 0 || modbus_flush(link.ctx) <= 0) return;
    deadline = std::min(deadline, monotonic_seconds() + late_reply_tail);
  }
}

// A read over a gateway's connection failed with error.
void count_gateway_failure(Link& link, Stats& stats, int error) {
  const double now = monotonic_seconds();
  if (line_lost(error)) {
    stats.gateway_answering = false;
    close_line(link);  // connected anew about every 0.5 s, from the next pass
    return;
  }
  if (error == ETIMEDOUT) {
    stats.gateway_answering = false;
    ++stats.no_reply;
    drain_late_replies(link, stats);
    if (monotonic_seconds() - link.last_heard >= silent_gateway_limit) close_line(link);
    return;
  }
  stats.gateway_answering = true;
  link.last_heard = now;
  if (error == EMBXGTAR || error == EMBXGPATH) {
    ++stats.gateway_exception;  // the gateway answers; the bus behind it does not
    return;
  }
  ++stats.bad_reply;
  // An exception carries our transaction id: that exchange is over. Anything else may have been
  // an earlier request's reply, with ours still to come.
  if (error < EMBXILFUN || error > EMBXGTAR) drain_late_replies(link, stats);
}

// One read, in step with the controller.
bool read_in_step(Link& link, Stats& stats, int address, int nb, std::uint16_t* dest) {
  between_exchanges(link, stats, Phase::in_turn);
  // Anything already on the line predates the request, so it cannot be its reply; a stale
  // reply left there would otherwise shift every later reply by one request.
  if (modbus_flush(link.ctx) == -1 && line_lost(errno)) {
    close_line(link);
    return false;
  }
  // Only a serial line needs to look past a stray reply for its own: the library takes a
  // gateway's reply only if it carries the request's transaction id.
  if (modbus_read_registers(link.ctx, address, nb, dest) == nb ||
      (!link.gateway && take_own_reply(link.ctx, nb, dest))) {
    stats.answering = true;
    stats.gateway_answering = true;
    stats.last_good_reply = monotonic_seconds();
    link.last_heard = stats.last_good_reply;
    return true;
  }
  const int error = errno;
  stats.answering = false;
  if (link.gateway) {
    count_gateway_failure(link, stats, error);
  } else if (line_lost(error)) {
    close_line(link);
  } else if (error == ETIMEDOUT) {
    ++stats.no_reply;
    let_late_reply_land(link, stats);
  } else {
    ++stats.bad_reply;
  }
  return false;
}

// One turn on the line: the count, then what is waiting. Returns the registers read.
int drain_once(Link& link, Stats& stats, std::array<std::uint16_t, max_registers_per_pass>& data) {
  std::uint16_t waiting = 0;
  if (!read_in_step(link, stats, link.registers.count, 1, &waiting)) return 0;
  if (waiting < 2) return 0;  // a lone byte waits for its partner
  const int nb = std::min<int>(waiting / 2, max_registers_per_pass);
  if (!read_in_step(link, stats, link.registers.first_data, nb, data.data())) return 0;
  return nb;
}

}  // namespace

void poll_forever(Link link, std::FILE* out) {
  Stats stats;
  std::array<std::uint16_t, max_registers_per_pass> data{};
  WaitNotes notes;
  // Connecting to a gateway waits outside any turn, and nothing taken is held meanwhile.
  link.on_signal = [&link, &stats] { between_exchanges(link, stats, Phase::between_turns); };
  for (;;) {
    between_exchanges(link, stats, Phase::between_turns);
    if (!line_ready(link, stats, notes)) {
      pause_for(reopen_interval, link, stats, Phase::between_turns);
      continue;
    }
    int taken = 0;
    {
      const Turn turn(link.device);
      taken = drain_once(link, stats, data);
    }
    ++stats.passes;
    sync_output_if_due();  // also the last bytes before a quiet spell
    if (taken == 0) continue;
    // Written outside the turn: a slow reader of our output must not hold up the line.
    const double writing_since = clock_for_metrics();
    write_pass(data.data(), taken, out);
    stats.output_blocked += clock_for_metrics() - writing_since;
    stats.bytes_written += 2 * static_cast<std::uint64_t>(taken);
  }
}

}  // namespace tapline
