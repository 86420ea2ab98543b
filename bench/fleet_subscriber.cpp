// The least a client can do to take files off a broker: beside fleet-publisher, it makes the
// minimal client's run end to end (publisher, broker, subscriber), the same hops as a shipper and
// a collector, with nothing decoded, written or acknowledged durably.
//
// Usage: fleet-subscriber PORT TOPIC BYTES
// Prints "ready" once subscribed; then, when BYTES have come (or after 300 s), the bytes taken and
// the seconds from the first message to the last.
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Taken {
  std::size_t bytes = 0;
  Clock::time_point first;
  Clock::time_point last;
  bool subscribed = false;
};

void on_subscribe(mosquitto* /*mosq*/, void* data, int /*mid*/, int /*count*/,
                  const int* /*granted*/) {
  static_cast<Taken*>(data)->subscribed = true;
}

void on_message(mosquitto* /*mosq*/, void* data, const mosquitto_message* message) {
  auto* taken = static_cast<Taken*>(data);
  if (taken->bytes == 0) taken->first = Clock::now();
  taken->bytes += static_cast<std::size_t>(message->payloadlen);
  taken->last = Clock::now();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: fleet-subscriber PORT TOPIC BYTES\n", stderr);
    return 2;
  }
  const std::size_t want = std::stoull(argv[3]);
  Taken taken;
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, &taken);
  mosquitto_subscribe_callback_set(mosq, on_subscribe);
  mosquitto_message_callback_set(mosq, on_message);
  if (mosquitto_connect(mosq, "127.0.0.1", std::stoi(argv[1]), 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(mosq, nullptr, argv[2], 1) != MOSQ_ERR_SUCCESS) {
    std::fputs("fleet-subscriber: cannot connect\n", stderr);
    return 1;
  }
  const auto until = Clock::now() + std::chrono::seconds(300);
  bool said_ready = false;
  while (taken.bytes < want && Clock::now() < until) {
    if (mosquitto_loop(mosq, 100, 1) != MOSQ_ERR_SUCCESS) break;
    if (taken.subscribed && !said_ready) {
      std::puts("ready");
      std::fflush(stdout);
      said_ready = true;
    }
  }
  std::printf("%zu %.3f\n", taken.bytes,
              std::chrono::duration<double>(taken.last - taken.first).count());
  mosquitto_disconnect(mosq);
  mosquitto_destroy(mosq);
  return taken.bytes >= want ? 0 : 1;
}
