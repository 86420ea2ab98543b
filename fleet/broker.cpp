#include "broker.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "topics.hpp"

namespace fleet {
namespace {

constexpr int keepalive_seconds = 30;
constexpr double longest_pause = 10;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// mosquitto_loop(), on poll(2): the library's own select(2) refuses a socket past descriptor
// 1023, which a collector holding a thousand streams' files open gets when it reconnects.
int loop(mosquitto* mosq, int timeout_ms) {
  pollfd link{mosquitto_socket(mosq), POLLIN, 0};
  if (link.fd < 0) return MOSQ_ERR_NO_CONN;
  if (mosquitto_want_write(mosq)) link.events |= POLLOUT;
  const int ready = poll(&link, 1, timeout_ms);
  if (ready == -1) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
  if (ready > 0 && (link.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const int rc = mosquitto_loop_read(mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return rc;
  }
  if (mosquitto_want_write(mosq)) {
    const int rc = mosquitto_loop_write(mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return rc;
  }
  return mosquitto_loop_misc(mosq);
}

}  // namespace

std::optional<BrokerAddress> parse_broker(std::string_view url, std::string& problem) {
  constexpr std::string_view scheme = "mqtt://";
  if (!url.starts_with(scheme)) {
    problem = "--broker " + std::string(url) + ": give it as mqtt://HOST[:PORT]";
    return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  BrokerAddress address;
  const std::size_t colon = url.rfind(':');
  std::string_view host = url;
  if (colon != std::string_view::npos && url.find(']') == std::string_view::npos) {
    host = url.substr(0, colon);
    const std::string_view port = url.substr(colon + 1);
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      problem = "--broker: the port must be a number from 1 to 65535";
      return std::nullopt;
    }
    address.port = value;
  }
  if (host.empty() || host.size() > 253 ||
      host.find_first_of("/?#@ \t") != std::string_view::npos) {
    problem = "--broker: no host name in " + std::string(scheme) + std::string(url);
    return std::nullopt;
  }
  address.host = std::string(host);
  return address;
}

Broker::Broker(BrokerAddress address, const std::string& client_id, bool clean_session,
               std::function<void(const std::string&)> say, std::function<void()> on_connect,
               std::function<void(Incoming&&)> on_message)
    : address_(std::move(address)),
      say_(std::move(say)),
      on_connect_(std::move(on_connect)),
      on_message_(std::move(on_message)) {
  init_library();
  mosq_ = mosquitto_new(client_id.c_str(), clean_session, this);
  if (mosq_ == nullptr) throw std::runtime_error("cannot make an MQTT client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, connected_cb);
  mosquitto_disconnect_callback_set(mosq_, disconnected_cb);
  mosquitto_message_callback_set(mosq_, message_cb);
  mosquitto_publish_callback_set(mosq_, published_cb);
  // Our own window bounds what is in flight: the library queues what it is given.
  mosquitto_max_inflight_messages_set(mosq_, 0);
}

Broker::~Broker() {
  mosquitto_destroy(mosq_);
}

std::string Broker::where() const {
  return "mqtt://" + address_.host + ":" + std::to_string(address_.port);
}

void Broker::connected_cb(mosquitto* /*mosq*/, void* self, int rc) {
  auto& broker = *static_cast<Broker*>(self);
  if (rc != 0) {
    broker.refusal_ = mosquitto_connack_string(rc);
    return;
  }
  broker.connected_ = true;
  broker.pause_ = 0.5;
  broker.unacknowledged_ = 0;
  if (broker.said_down_) {
    broker.said_down_ = false;
    broker.say_("broker " + broker.where() + " reached again");
  }
  broker.on_connect_();
}

void Broker::disconnected_cb(mosquitto* /*mosq*/, void* self, int /*rc*/) {
  static_cast<Broker*>(self)->connected_ = false;
}

void Broker::message_cb(mosquitto* /*mosq*/, void* self, const mosquitto_message* message) {
  Incoming incoming;
  incoming.topic = message->topic != nullptr ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0) {
    incoming.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  }
  incoming.retained = message->retain;
  static_cast<Broker*>(self)->on_message_(std::move(incoming));
}

void Broker::published_cb(mosquitto* /*mosq*/, void* self, int /*mid*/) {
  auto& broker = *static_cast<Broker*>(self);
  if (broker.unacknowledged_ > 0) --broker.unacknowledged_;
}

void Broker::lost(const std::string& why, double now) {
  connected_ = false;
  if (!said_down_) {
    said_down_ = true;
    say_("cannot reach broker " + where() + ": " + why + "; trying again, said again once back");
  }
  next_try_ = now + pause_;
  pause_ = std::min(pause_ * 2, longest_pause);
}

void Broker::run(int timeout_ms, double now) {
  if (!connected_ && now >= next_try_) {
    refusal_.clear();
    const int rc = ever_tried_ ? mosquitto_reconnect(mosq_)
                               : mosquitto_connect(mosq_, address_.host.c_str(), address_.port,
                                                   keepalive_seconds);
    ever_tried_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc), now);
      poll(nullptr, 0, timeout_ms);
      return;
    }
    next_try_ = now + pause_;  // the broker's answer comes through the loop
  }
  if (!ever_tried_ || (!connected_ && mosquitto_socket(mosq_) < 0)) {
    poll(nullptr, 0, timeout_ms);  // a signal ends it at once
    return;
  }
  const int rc = loop(mosq_, timeout_ms);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    lost(refusal_.empty() ? mosquitto_strerror(rc) : refusal_, now);
  } else if (rc == MOSQ_ERR_NO_CONN && !connected_) {
    lost(refusal_.empty() ? "no connection" : refusal_, now);
  }
}

bool Broker::publish(const std::string& topic, std::string_view payload, bool retain) {
  if (!connected_) return false;
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  ++unacknowledged_;
  return true;
}

bool Broker::subscribe(const std::string& filter) {
  return mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

void Broker::close(int timeout_ms) {
  if (connected_) {
    mosquitto_disconnect(mosq_);
    for (int waited = 0; waited < timeout_ms && mosquitto_socket(mosq_) >= 0; waited += 50) {
      if (loop(mosq_, 50) != MOSQ_ERR_SUCCESS) break;
    }
  }
}

}  // namespace fleet
