// The link to the broker that tapline-ship and tapline-collect keep: libmosquitto driven from the
// program's own loop (no thread), reconnected with a growing pause, and an unreachable broker
// said once when it goes and once when it is back, never once a retry.
#pragma once

#include <mosquitto.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fleet {

struct BrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;
};
// "mqtt://HOST[:PORT]" (1883) or "mqtts://HOST[:PORT]" (TLS, 8883); nothing (with `problem`) if
// it is neither.
std::optional<BrokerAddress> parse_broker(std::string_view url, std::string& problem);
// The address as a URL, with its port; parse_broker reads it back as it was.
std::string url(const BrokerAddress& address);

// How the broker knows us. The files are for TLS only; without `cafile` the broker's certificate
// is checked against the system's CAs. No password without a username.
struct Credentials {
  std::string cafile;
  std::string cert;
  std::string key;
  std::string username;
  std::string password;
};

struct Incoming {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Broker {
 public:
  // `say` takes the program's one-line messages; `on_connect` runs at each (re)connection, to
  // subscribe again; `on_message` takes each message as it comes.
  Broker(BrokerAddress address, const Credentials& credentials, const std::string& client_id,
         bool clean_session, std::function<void(const std::string&)> say,
         std::function<void()> on_connect, std::function<void(Incoming&&)> on_message);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();

  // Reads and writes the network for up to `timeout_ms`, or (re)connects when it is time to;
  // never blocks longer. `now` is monotonic seconds.
  void run(int timeout_ms, double now);
  bool connected() const { return connected_; }
  // Queues a QoS 1 message; false if the library would not take it (not connected).
  bool publish(const std::string& topic, std::string_view payload, bool retain);
  bool subscribe(const std::string& filter);
  // Messages handed to the library and not yet acknowledged by the broker.
  int unacknowledged() const { return unacknowledged_; }
  std::string where() const;
  // Sends what is queued and says goodbye, within `timeout_ms`.
  void close(int timeout_ms);

 private:
  static void connected_cb(mosquitto*, void* self, int rc);
  static void disconnected_cb(mosquitto*, void* self, int rc);
  static void message_cb(mosquitto*, void* self, const mosquitto_message* message);
  static void published_cb(mosquitto*, void* self, int mid);
  static void subscribed_cb(mosquitto*, void* self, int mid, int count, const int* granted);
  void lost(const std::string& why, bool tls_trouble, double now);

  BrokerAddress address_;
  mosquitto* mosq_ = nullptr;
  std::function<void(const std::string&)> say_;
  std::function<void()> on_connect_;
  std::function<void(Incoming&&)> on_message_;
  bool connected_ = false;
  bool ever_tried_ = false;
  bool said_down_ = false;
  double next_try_ = 0;
  double pause_ = 0.5;
  int unacknowledged_ = 0;
  std::string refusal_;           // the broker's reason, if it refused the connection
  std::string library_error_;     // the library's last error line (a TLS failure's reason)
  unsigned said_kinds_ = 0;       // the kinds of trouble said since the last connection
  bool awaiting_answer_ = false;  // connected, and the broker has not yet answered
  bool held_back_ = false;        // a TLS failure with no reason yet, not said
  bool said_refused_subscription_ = false;
};

}  // namespace fleet
