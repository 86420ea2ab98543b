// The least a client can do to ship files through a broker: each file in 256 KiB messages at
// QoS 1, up to 64 of them unacknowledged, nothing read back, no positions kept. Beside
// tapline-ship catching up on the same compressed parts, it shows what the broker and
// libmosquitto cost any shipper.
//
// Usage: fleet-publisher PORT TOPIC FILE...   (prints the bytes published and the seconds taken)
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int unacknowledged = 0;

void on_publish(mosquitto* /*mosq*/, void* /*data*/, int /*mid*/) {
  --unacknowledged;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: fleet-publisher PORT TOPIC FILE...\n", stderr);
    return 2;
  }
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  mosquitto_publish_callback_set(mosq, on_publish);
  mosquitto_max_inflight_messages_set(mosq, 0);
  if (mosquitto_connect(mosq, "127.0.0.1", std::stoi(argv[1]), 30) != MOSQ_ERR_SUCCESS) {
    std::fputs("fleet-publisher: cannot connect\n", stderr);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t chunk = std::size_t{256} << 10;
  std::size_t total = 0;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      while (unacknowledged >= 64) mosquitto_loop(mosq, 100, 1);
      const std::size_t n = std::min(chunk, bytes.size() - at);
      mosquitto_publish(mosq, nullptr, argv[2], static_cast<int>(n), bytes.data() + at, 1, false);
      ++unacknowledged;
      total += n;
      mosquitto_loop(mosq, 0, 1);
    }
  }
  while (unacknowledged > 0) mosquitto_loop(mosq, 100, 1);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.3f\n", total, seconds);
  mosquitto_disconnect(mosq);
  mosquitto_destroy(mosq);
  return 0;
}
