// The fleet's names: the topic prefix, the host and the instance, each one level of a topic and
// one folder under the collector's root. Checked wherever they come from, so that a name is never
// a path (no '/', no "..") nor a topic wildcard.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fleet {

constexpr std::size_t max_name = 64;

// Letters, digits, '.', '_' and '-' only; not empty, not "." nor "..", no "..", at most max_name.
bool valid_name(std::string_view name);

// Whether a part's stem is one the writer makes (and so a safe file name).
bool valid_stem(std::string_view stem);

// PREFIX/HOST/INSTANCE/data: a stream's messages.
std::string data_topic(std::string_view prefix, std::string_view host, std::string_view instance);
// PREFIX/HOST/INSTANCE/ack: the collector's retained acknowledgement of what it holds durable.
std::string ack_topic(std::string_view prefix, std::string_view host, std::string_view instance);

struct TopicParts {
  std::string host;
  std::string instance;
  bool ack = false;  // .../ack, else .../data
};
// A topic under `prefix` as the fleet names them, every level checked; nothing if it is not one.
std::optional<TopicParts> parse_topic(std::string_view topic, std::string_view prefix);

}  // namespace fleet
