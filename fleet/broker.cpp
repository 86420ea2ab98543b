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
constexpr const char* system_cas = "/etc/ssl/certs";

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
  BrokerAddress address;
  std::string_view scheme = "mqtt://";
  if (url.starts_with("mqtts://")) {
    scheme = "mqtts://";
    address.tls = true;
    address.port = 8883;
  } else if (!url.starts_with(scheme)) {
    problem =
        "--broker " + std::string(url) + ": give it as mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  // A name or an IPv4 address, or an IPv6 one in brackets; then perhaps ":PORT".
  std::string_view host = url;
  std::string_view port;
  bool has_port = false;
  bool sound = true;
  if (url.starts_with('[')) {
    const std::size_t close = url.find(']');
    const std::string_view rest = close == std::string_view::npos ? "" : url.substr(close + 1);
    host = close == std::string_view::npos ? "" : url.substr(1, close - 1);
    sound = host.find(':') != std::string_view::npos && (rest.empty() || rest.starts_with(':'));
    has_port = rest.starts_with(':');
    if (has_port) port = rest.substr(1);
  } else if (const std::size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
    has_port = true;
  }
  const bool bracketed = url.starts_with('[');
  for (const char c : host) {
    sound = sound && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_' || (bracketed && (c == ':' || c == '%')));
  }
  if (!sound || host.empty() || host.size() > 253) {
    problem = "--broker: no host name in " + std::string(scheme) + std::string(url);
    return std::nullopt;
  }
  if (has_port) {
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      problem = "--broker: the port must be a number from 1 to 65535";
      return std::nullopt;
    }
    address.port = value;
  }
  address.host = std::string(host);
  return address;
}

std::string url(const BrokerAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (address.tls ? "mqtts://" : "mqtt://") + (ipv6 ? "[" + address.host + "]" : address.host) +
         ":" + std::to_string(address.port);
}

Broker::Broker(BrokerAddress address, const Credentials& credentials, const std::string& client_id,
               bool clean_session, std::function<void(const std::string&)> say,
               std::function<void()> on_connect, std::function<void(Incoming&&)> on_message)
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
  mosquitto_subscribe_callback_set(mosq_, subscribed_cb);
  // The library's own account of a failure (what TLS said), kept for the one line we say.
  mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Broker*>(self)->library_error_ = text;
  });
  if (address_.tls) {
    // Without a CA file, the system's CAs; an encrypted key is refused rather than asked for on
    // a terminal a service does not have.
    const auto no_passphrase = [](char*, int, int, void*) { return 0; };
    const auto file = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
    const int rc = mosquitto_tls_set(mosq_, file(credentials.cafile),
                                     credentials.cafile.empty() ? system_cas : nullptr,
                                     file(credentials.cert), file(credentials.key), no_passphrase);
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error(std::string("cannot use the TLS files: ") + mosquitto_strerror(rc));
    }
  }
  if (!credentials.username.empty()) {
    const int rc = mosquitto_username_pw_set(
        mosq_, credentials.username.c_str(),
        credentials.password.empty() ? nullptr : credentials.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error(std::string("cannot use the username: ") + mosquitto_strerror(rc));
    }
  }
  // Our own window bounds what is in flight: the library queues what it is given.
  mosquitto_max_inflight_messages_set(mosq_, 0);
}

Broker::~Broker() {
  mosquitto_destroy(mosq_);
}

std::string Broker::where() const {
  return url(address_);
}

void Broker::connected_cb(mosquitto* /*mosq*/, void* self, int rc) {
  auto& broker = *static_cast<Broker*>(self);
  if (rc != 0) {
    // "Connection Refused: not authorised." says "not authorised" in our lines.
    std::string_view reason = mosquitto_connack_string(rc);
    if (const std::size_t colon = reason.find(": "); colon != std::string_view::npos) {
      reason.remove_prefix(colon + 2);
    }
    if (reason.ends_with('.')) reason.remove_suffix(1);
    broker.refusal_ = std::string(reason);
    return;
  }
  broker.connected_ = true;
  broker.pause_ = 0.5;
  broker.unacknowledged_ = 0;
  broker.said_refused_subscription_ = false;
  broker.awaiting_answer_ = false;
  broker.held_back_ = false;
  if (broker.said_down_) {
    broker.said_down_ = false;
    broker.said_kinds_ = 0;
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

// A filter the broker's access list denies comes back as 0x80: said once a connection, since
// nothing that filter would bring ever comes.
void Broker::subscribed_cb(mosquitto* /*mosq*/, void* self, int /*mid*/, int count,
                           const int* granted) {
  auto& broker = *static_cast<Broker*>(self);
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= 0x80 && !broker.said_refused_subscription_) {
      broker.said_refused_subscription_ = true;
      broker.say_("broker " + broker.where() +
                  " refused a subscription: this user may not read those topics (its access list)");
    }
  }
}

void Broker::lost(const std::string& why, bool tls_trouble, double now) {
  connected_ = false;
  awaiting_answer_ = false;
  // One line while the broker stays away; a new kind of reason (the broker back, but refusing
  // us) is news, said once too. Each kind is said at most once until a connection is made.
  enum : unsigned { unreachable = 1, tls = 2, refused = 4 };
  unsigned kind = unreachable;
  std::string line;
  if (!refusal_.empty()) {
    kind = refused;
    line = "broker " + where() + " refused the connection: " + why;
  } else if (tls_trouble) {
    // OpenSSL's "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    // says "certificate verify failed" in our line. Without it, the broker hung up (as it does
    // on a client certificate it wants and was not given).
    std::string reason =
        library_error_.empty() ? "the broker ended the handshake (" + why + ")" : library_error_;
    if (const std::size_t colons = reason.rfind("::"); colons != std::string::npos) {
      reason.erase(0, colons + 2);
    }
    // The server's alert may end the handshake before OpenSSL has said why: the next try
    // usually has the reason, and is said instead.
    if (library_error_.empty() && !held_back_ && (said_kinds_ & tls) == 0) {
      held_back_ = true;
      next_try_ = now + pause_;
      pause_ = std::min(pause_ * 2, longest_pause);
      return;
    }
    kind = tls;
    line = "no TLS connection with broker " + where() + ": " + reason;
  } else {
    line = "cannot reach broker " + where() + ": " + why;
  }
  if ((said_kinds_ & kind) == 0) {
    said_down_ = true;
    said_kinds_ |= kind;
    say_(line + "; trying again, said again once back");
  }
  next_try_ = now + pause_;
  pause_ = std::min(pause_ * 2, longest_pause);
}

void Broker::run(int timeout_ms, double now) {
  if (!connected_ && now >= next_try_) {
    refusal_.clear();
    library_error_.clear();
    const int rc = ever_tried_ ? mosquitto_reconnect(mosq_)
                               : mosquitto_connect(mosq_, address_.host.c_str(), address_.port,
                                                   keepalive_seconds);
    ever_tried_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
      const int error = errno;
      // A handshake the broker broke off ends in EPROTO, or in the library's TLS error.
      const bool tls_trouble = address_.tls && (rc == MOSQ_ERR_TLS || !library_error_.empty() ||
                                                (rc == MOSQ_ERR_ERRNO && error == EPROTO));
      lost(rc == MOSQ_ERR_ERRNO ? std::strerror(error) : mosquitto_strerror(rc), tls_trouble, now);
      poll(nullptr, 0, timeout_ms);
      return;
    }
    awaiting_answer_ = true;
    next_try_ = now + pause_;  // the broker's answer comes through the loop
  }
  if (!ever_tried_ || (!connected_ && mosquitto_socket(mosq_) < 0)) {
    poll(nullptr, 0, timeout_ms);  // a signal ends it at once
    return;
  }
  const int rc = loop(mosq_, timeout_ms);
  // Over TLS, a connection closed before the broker answered is the handshake's doing: the
  // broker refusing our certificate shows only then.
  const bool tls_trouble = address_.tls && (awaiting_answer_ || !library_error_.empty());
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    lost(refusal_.empty() ? mosquitto_strerror(rc) : refusal_, tls_trouble, now);
  } else if (rc == MOSQ_ERR_NO_CONN && !connected_) {
    lost(refusal_.empty() ? "no connection" : refusal_, tls_trouble, now);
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
