// A fleet's load on one collector: GATEWAYS simulated gateways, each one MQTT client of its own
// (the broker sees that many connections), each shipping PORTS streams at RATE bytes a second
// as tapline-ship does live: one message a stream a second (its --batch), in the fleet's own
// encoding and topics, with the bytes' arrival times, parts rotated every ROTATE bytes. Each
// gateway takes its acknowledgements as a shipper does and sends again from what the collector
// holds when it refuses a message for a hole or stops confirming.
//
// After SECONDS it waits for every byte to be acknowledged, prints the latency from a message's
// publication, and from its first byte's arrival, to the acknowledgement that it is durable, then
// reads each stream's folder under ROOT back through the log folder's reader and compares it,
// bytes and times, with what it generated.
//
// Usage: fleet-load PORT PREFIX ROOT GATEWAYS PORTS RATE SECONDS ROTATE
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "message.hpp"
#include "names.hpp"
#include "stream.hpp"
#include "topics.hpp"

namespace {

// One thread does everything: main has tick generate and publish, and its turn lambda polls the
// sockets and calls libmosquitto's loop steps, from which on_connect, on_disconnect and on_message
// run, so the queues and tallies need no locks. A message passes from tick into its stream's
// pending queue and leaves it in on_message, once an acknowledged position reaches its end. Each
// stream also keeps all it generated in memory; compare sets that against the collector's folder
// after the drain, when the clients are gone.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Run times are calendar times, so they and the arrival latency use the system clock; publish
// latency and the timeouts use monotonic(), which a clock step does not move.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The payload is kept encoded, so a resend puts out the very same bytes. The two times are on
// different clocks: `published` is monotonic seconds, `first_ms` wall-clock milliseconds.
struct Sent {
  fleet::Position end;  // cppcheck-suppress unusedStructMember ; read through the deque
  std::string payload;
  double published = 0;
  std::int64_t first_ms = 0;
};

struct StreamLoad {
  std::string instance;
  std::uint64_t rng = 0;
  fleet::Position sent;  // the end of the last message
  std::uint64_t part_bytes = 0;
  // Oldest first, with rising ends, so on_message needs to look only at the front.
  std::deque<Sent> pending;  // published, not yet acknowledged
  // The collector's count of holes as last acknowledged; empty until the first acknowledgement,
  // which sets the baseline and is not taken for a refusal.
  std::optional<std::uint64_t> holes;
  // Monotonic time of the last acknowledged message, resend, or publication into an empty queue;
  // ten seconds past it the queue is sent again.
  double progress_at = 0;
  std::string bytes;             // all it generated
  std::vector<fleet::Run> runs;  // and their times
  std::int64_t last_ms = 0;
};

struct Gateway {
  std::string host;
  std::string machine_id;
  mosquitto* mosq = nullptr;
  bool connected = false;
  double next_tick = 0;
  std::vector<StreamLoad> streams;
};

std::string prefix;
std::vector<double> publish_latency;
std::vector<double> arrival_latency;
std::vector<double> steady_latency;  // of messages published after the first 10 s
// Set in main before the first tick and compared with a message's publication time, not with its
// acknowledgement's.
double steady_from = 0;
std::uint64_t resends = 0;
std::uint64_t disconnects = 0;

// An xorshift step, repeatable from its seed. The state must not be zero, which maps to itself;
// main's seeds are a nonzero number times an odd constant, which cannot wrap to zero.
std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Sends at QoS 1, not retained. The callers ignore the result, because the message is in pending
// either way and goes out again when progress stops.
bool publish(Gateway& gateway, const StreamLoad& stream, const std::string& payload) {
  const std::string topic = fleet::data_topic(prefix, gateway.host, stream.instance);
  return mosquitto_publish(gateway.mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
}

// Sends the whole queue, oldest first, since each frame names the position it follows and the
// collector takes it only there. Resetting progress_at gives the collector another ten seconds
// before the next timed resend. The tally counts calls, not messages.
void resend(Gateway& gateway, StreamLoad& stream, double now) {
  for (const Sent& sent : stream.pending) publish(gateway, stream, sent.payload);
  stream.progress_at = now;
  ++resends;
}

// One second of a stream: RATE bytes, read in one to four runs at times within the second.
void tick(Gateway& gateway, StreamLoad& stream, std::size_t rate, std::uint64_t rotate,
          double now) {
  fleet::Frame frame;
  frame.machine_id = gateway.machine_id;
  frame.host = gateway.host;
  frame.instance = stream.instance;
  // The end of the previous message, by which the collector tells a successor from a hole. At a
  // rotation it still names the old part while `at` names the new one.
  frame.after = stream.sent;
  // Checked before the second's bytes are made, so a message is never split over two parts and a
  // part may pass ROTATE: with RATE 1000 and ROTATE 2500, a part closes at 3000 bytes.
  if (stream.sent.stem.empty() || stream.part_bytes >= rotate) {
    frame.at = {logfolder::next_stem(std::time(nullptr), stream.sent.stem), 0};
    stream.part_bytes = 0;
  } else {
    frame.at = stream.sent;
  }
  std::string data;
  for (std::size_t i = 0; i < rate; ++i) {
    const std::uint64_t r = next_random(stream.rng);
    // About one byte in 23 is a newline; the others run from 32 to 32 + 94 = 126, the printable
    // ASCII range.
    data += (r % 23 == 0) ? '\n' : static_cast<char>(' ' + r % 95);
  }
  // The bytes are dated to the second just past. When a late loop runs two ticks close together,
  // the second would overlap the first: if the first's runs ended at 5750 and the clock now gives
  // 5100, this one starts at 5751, so times keep rising.
  const std::int64_t ms = std::max(wall_ms() - 1000, stream.last_ms + 1);
  const std::size_t count = 1 + next_random(stream.rng) % 4;
  std::size_t given = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The last run takes the remainder, so the counts add up to RATE: 1000 bytes in 3 runs give
    // 333, 333 and 334. Four runs end at ms + 750, still inside the second.
    const auto n = static_cast<std::uint32_t>(i + 1 == count ? rate - given : rate / count);
    frame.runs.push_back({ms + static_cast<std::int64_t>(i) * 250, n});
    given += n;
  }
  stream.last_ms = frame.runs.back().ms;
  fleet::store_data(frame, data);
  // Positions advance by the generated bytes, not by the size of the encoded payload.
  const fleet::Position end{frame.at.stem, frame.at.offset + data.size()};
  Sent sent{end, fleet::encode(frame), now, frame.runs.front().ms};
  publish(gateway, stream, sent.payload);
  // Only for an empty queue: if every new message reset the clock, a stream publishing each second
  // would never reach the ten seconds that trigger a resend.
  if (stream.pending.empty()) stream.progress_at = now;
  stream.pending.push_back(std::move(sent));
  stream.sent = end;
  stream.part_bytes += data.size();
  stream.bytes += data;
  stream.runs.insert(stream.runs.end(), frame.runs.begin(), frame.runs.end());
}

// Subscribes here and not once in main because the sessions are clean: after a reconnect the
// broker no longer has the subscription, and acknowledgements would stop. A refused connection
// leaves `connected` false, so main goes on waiting.
void on_connect(mosquitto* mosq, void* self, int rc) {
  auto& gateway = *static_cast<Gateway*>(self);
  if (rc != 0) return;
  gateway.connected = true;
  const std::string filter = prefix + "/" + gateway.host + "/+/ack";
  mosquitto_subscribe(mosq, nullptr, filter.c_str(), 1);
}

void on_disconnect(mosquitto* /*mosq*/, void* self, int /*rc*/) {
  static_cast<Gateway*>(self)->connected = false;
  ++disconnects;
}

void on_message(mosquitto* /*mosq*/, void* self, const mosquitto_message* message) {
  auto& gateway = *static_cast<Gateway*>(self);
  const auto parts = fleet::parse_topic(message->topic, prefix);
  if (!parts || !parts->ack || parts->host != gateway.host) return;
  std::string problem;
  const auto ack = fleet::decode_ack(
      std::string_view(static_cast<const char*>(message->payload),
                       static_cast<std::size_t>(std::max(message->payloadlen, 0))),
      problem);
  if (!ack) return;
  for (StreamLoad& stream : gateway.streams) {
    if (stream.instance != parts->instance) continue;
    const double now = monotonic();
    const std::int64_t now_ms = wall_ms();
    // An acknowledgement covers everything up to its position, so one may release several
    // messages: with ends at 1000, 2000 and 3000, held at 2000 pops two. A repeated one pops none.
    while (!stream.pending.empty() && !fleet::before(ack->held, stream.pending.front().end)) {
      publish_latency.push_back(now - stream.pending.front().published);
      if (stream.pending.front().published >= steady_from) {
        steady_latency.push_back(now - stream.pending.front().published);
      }
      arrival_latency.push_back(static_cast<double>(now_ms - stream.pending.front().first_ms) /
                                1000);
      stream.pending.pop_front();
      stream.progress_at = now;
    }
    // Any change in the count triggers the resend, a fall as well as a rise. It is judged after
    // the pops above, so only what the collector does not hold goes out again.
    const bool refused = stream.holes && *stream.holes != ack->holes;
    stream.holes = ack->holes;
    if (refused && !stream.pending.empty()) resend(gateway, stream, now);
  }
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

// The stream as the collector's folder holds it, through the reader every tool uses: equal to
// what was generated, byte for byte and time for time? "" if so, else what differs.
std::string compare(const std::string& root, const Gateway& gateway, const StreamLoad& stream) {
  const std::string path = root + "/" + gateway.host + "/" + stream.instance;
  const logfolder::Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return path + ": cannot open";
  const logfolder::KeptParts kept = logfolder::kept_parts(dir.get());
  std::string bytes;
  std::vector<fleet::Run> runs;
  std::vector<std::string> problems;
  // All parts are joined into one string and one list of runs, so where the part borders fell is
  // not compared.
  for (const std::string& stem : kept.own.stems) {
    std::string problem;
    auto data = logfolder::PartFile::open(dir.get(), logfolder::plain_name(stem), problem);
    if (!data) return path + "/" + stem + ": " + (problem.empty() ? "missing" : problem);
    const logfolder::PartTimes times(dir.get(), stem);
    logfolder::read_part(
        *data, times, 0, UINT64_MAX,
        [&](std::string_view piece, logfolder::Millis ms) {
          bytes.append(piece);
          // Neighbouring pieces with the same time are merged, so the result does not depend on
          // how the reader divides a run.
          if (!runs.empty() && runs.back().ms == ms) {
            runs.back().count += static_cast<std::uint32_t>(piece.size());
          } else {
            runs.push_back({ms, static_cast<std::uint32_t>(piece.size())});
          }
          return true;
        },
        problems);
  }
  if (!problems.empty()) return path + ": " + problems.front();
  if (bytes != stream.bytes) {
    return path + ": " + std::to_string(bytes.size()) + " bytes, not the " +
           std::to_string(stream.bytes.size()) + " generated, or other bytes";
  }
  std::vector<fleet::Run> expected;
  // Merged by the same rule as the runs read back, so only bytes and times decide.
  for (const fleet::Run& run : stream.runs) {
    if (!expected.empty() && expected.back().ms == run.ms) {
      expected.back().count += run.count;
    } else {
      expected.push_back(run);
    }
  }
  if (runs != expected) return path + ": the bytes are exact, their times are not";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fputs("usage: fleet-load PORT PREFIX ROOT GATEWAYS PORTS RATE SECONDS ROTATE\n", stderr);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  prefix = argv[2];
  const std::string root = argv[3];
  const int gateways_count = std::stoi(argv[4]);
  const int ports = std::stoi(argv[5]);
  const auto rate = static_cast<std::size_t>(std::stoul(argv[6]));
  const double seconds = std::stod(argv[7]);
  const std::uint64_t rotate = std::stoull(argv[8]);
  rlimit limit{};
  // Each gateway holds a socket of its own, so many of them can pass the usual soft limit; it is
  // raised as far as the hard limit allows.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  mosquitto_lib_init();
  // Sized once and never grown: each client keeps its Gateway's address for the callbacks, and a
  // reallocation would leave those pointers dangling.
  std::vector<Gateway> gateways(static_cast<std::size_t>(gateways_count));
  for (int g = 0; g < gateways_count; ++g) {
    Gateway& gateway = gateways[static_cast<std::size_t>(g)];
    char name[32];
    std::snprintf(name, sizeof name, "gw%04d", g + 1);
    gateway.host = name;
    char id[40];
    // Depends on g alone, so a host always ships with the same machine id; the collector refuses a
    // host that turns up with another.
    std::snprintf(id, sizeof id, "%032x", 0x5ca1e000 + g);
    gateway.machine_id = id;
    for (int p = 0; p < ports; ++p) {
      StreamLoad stream;
      stream.instance = "p" + std::to_string(p + 1);
      // Numbers the streams from 1 across all gateways, so no two share a seed: with 4 ports, g =
      // 2 and p = 1 give 10.
      stream.rng = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(g * ports + p + 1);
      gateway.streams.push_back(std::move(stream));
    }
    // Client ids must differ, since a broker drops the older connection when an id connects again.
    gateway.mosq = mosquitto_new(("load-" + gateway.host).c_str(), true, &gateway);
    mosquitto_connect_callback_set(gateway.mosq, on_connect);
    mosquitto_disconnect_callback_set(gateway.mosq, on_disconnect);
    mosquitto_message_callback_set(gateway.mosq, on_message);
    if (mosquitto_connect(gateway.mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "fleet-load: %s cannot connect\n", name);
      return 1;
    }
  }
  std::vector<pollfd> links(gateways.size());
  auto turn = [&](int timeout_ms, bool misc) {
    for (std::size_t i = 0; i < gateways.size(); ++i) {
      // Asked anew each turn, as a reconnect changes the socket. It is -1 for a lost connection,
      // which poll skips and the loop below reconnects.
      links[i] = {mosquitto_socket(gateways[i].mosq), POLLIN, 0};
      // Only with output queued: an idle socket is nearly always writable, and poll would then
      // return at once each time.
      if (mosquitto_want_write(gateways[i].mosq)) links[i].events |= POLLOUT;
    }
    poll(links.data(), links.size(), timeout_ms);
    for (std::size_t i = 0; i < gateways.size(); ++i) {
      mosquitto* mosq = gateways[i].mosq;
      if (links[i].fd < 0) {
        mosquitto_reconnect(mosq);
        continue;
      }
      if ((links[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) mosquitto_loop_read(mosq, 1);
      // Both are asked again because the read may have closed the socket or queued a reply.
      if (mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq)) mosquitto_loop_write(mosq, 1);
      if (misc) mosquitto_loop_misc(mosq);
    }
  };
  const double connect_by = monotonic() + 30;
  // Opening the TCP connection is not enough: `connected` is set only when the broker's answer
  // arrives through turn.
  while (monotonic() < connect_by && std::any_of(gateways.begin(), gateways.end(),
                                                 [](const Gateway& g) { return !g.connected; })) {
    turn(50, true);
  }
  // The gateways' seconds spread over the second, as unsynchronised gateways' are.
  const double start = monotonic() + 0.5;
  steady_from = start + 10;
  for (std::size_t g = 0; g < gateways.size(); ++g) {
    gateways[g].next_tick = start + static_cast<double>(g) / static_cast<double>(gateways.size());
  }
  double misc_at = 0;
  std::uint64_t messages = 0;
  const double end = start + seconds;
  for (double now = monotonic(); now < end; now = monotonic()) {
    for (Gateway& gateway : gateways) {
      if (now < gateway.next_tick) continue;
      // Stepped from the planned time, not from `now`, so delays do not add up; a gateway that
      // fell behind catches up one tick per pass.
      gateway.next_tick += 1;
      for (StreamLoad& stream : gateway.streams) {
        tick(gateway, stream, rate, rotate, now);
        ++messages;
      }
    }
    for (Gateway& gateway : gateways) {
      for (StreamLoad& stream : gateway.streams) {
        if (!stream.pending.empty() && now - stream.progress_at > 10) resend(gateway, stream, now);
      }
    }
    turn(5, now >= misc_at);
    if (now >= misc_at) misc_at = now + 1;
  }
  // Every byte acknowledged, within a bound.
  const auto all_held = [&] {
    return std::all_of(gateways.begin(), gateways.end(), [](const Gateway& gateway) {
      return std::all_of(gateway.streams.begin(), gateway.streams.end(),
                         [](const StreamLoad& stream) { return stream.pending.empty(); });
    });
  };
  const double drain_by = monotonic() + 60;
  // Nothing new is generated here; the loop only takes acknowledgements and resends, and whatever
  // is still pending after 60 s is reported as unacknowledged.
  for (double now = monotonic(); !all_held() && now < drain_by; now = monotonic()) {
    for (Gateway& gateway : gateways) {
      for (StreamLoad& stream : gateway.streams) {
        if (!stream.pending.empty() && now - stream.progress_at > 10) resend(gateway, stream, now);
      }
    }
    turn(20, now >= misc_at);
    if (now >= misc_at) misc_at = now + 1;
  }
  std::uint64_t bytes = 0;
  std::uint64_t unacknowledged = 0;
  for (const Gateway& gateway : gateways) {
    for (const StreamLoad& stream : gateway.streams) {
      bytes += stream.bytes.size();
      unacknowledged += stream.pending.size();
    }
  }
  std::printf(
      "streams %zu, connections %zu, messages %llu, bytes %llu, resends %llu, "
      "disconnects %llu, unacknowledged %llu\n",
      gateways.size() * static_cast<std::size_t>(ports), gateways.size(),
      static_cast<unsigned long long>(messages), static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(resends), static_cast<unsigned long long>(disconnects),
      static_cast<unsigned long long>(unacknowledged));
  std::printf("publish to acknowledgement: p50 %.3f s, p99 %.3f s, max %.3f s\n",
              quantile(publish_latency, 0.5), quantile(publish_latency, 0.99),
              quantile(publish_latency, 1.0));
  std::printf(
      "the same, after the first 10 s (every stream and part opened): p50 %.3f s, "
      "p99 %.3f s, max %.3f s\n",
      quantile(steady_latency, 0.5), quantile(steady_latency, 0.99), quantile(steady_latency, 1.0));
  std::printf("first byte's arrival to acknowledgement: p50 %.3f s, p99 %.3f s, max %.3f s\n",
              quantile(arrival_latency, 0.5), quantile(arrival_latency, 0.99),
              quantile(arrival_latency, 1.0));
  // Done after the report, so these closings do not show in its disconnect count.
  for (Gateway& gateway : gateways) {
    mosquitto_disconnect(gateway.mosq);
    mosquitto_destroy(gateway.mosq);
  }
  std::size_t exact = 0;
  std::size_t said = 0;
  for (const Gateway& gateway : gateways) {
    for (const StreamLoad& stream : gateway.streams) {
      const std::string problem = compare(root, gateway, stream);
      if (problem.empty()) {
        ++exact;
      } else if (said++ < 5) {
        std::printf("not exact: %s\n", problem.c_str());
      }
    }
  }
  const std::size_t total = gateways.size() * static_cast<std::size_t>(ports);
  std::printf("exact: %zu of %zu streams\n", exact, total);
  mosquitto_lib_cleanup();
  // Success needs both: every folder exact and no message left without its acknowledgement.
  return exact == total && unacknowledged == 0 ? 0 : 1;
}
