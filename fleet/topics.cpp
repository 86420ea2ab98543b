/*
 * Joins and splits four-level topics. The builders join their arguments unchecked, while
 * parse_topic checks each level: the prefix and last level by equality, host and instance by
 * valid_name. valid_stem applies that same check to stems.
 */
#include "topics.hpp"

#include <algorithm>
#include <vector>

#include "names.hpp"

namespace fleet {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string topic(std::string_view prefix, std::string_view host, std::string_view instance,
                  std::string_view last) {
  std::string text;
  text.reserve(prefix.size() + host.size() + instance.size() + last.size() + 3);
  text.append(prefix).append("/").append(host).append("/").append(instance).append("/").append(
      last);
  return text;
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > max_name) return false;
  if (name == "." || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), allowed);
}

bool valid_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > 32) return false;
  // The stem goes through the folder's naming and back, and must return unchanged as a plain part,
  // so text that makes the name parse as another kind is refused.
  const auto parts = logfolder::parse_name(logfolder::plain_name(stem));
  return parts && parts->kind == logfolder::NameParts::Kind::plain && parts->stem == stem &&
         valid_name(stem);
}

std::string data_topic(std::string_view prefix, std::string_view host, std::string_view instance) {
  return topic(prefix, host, instance, "data");
}

std::string ack_topic(std::string_view prefix, std::string_view host, std::string_view instance) {
  return topic(prefix, host, instance, "ack");
}

std::optional<TopicParts> parse_topic(std::string_view topic, std::string_view prefix) {
  std::vector<std::string_view> levels;
  // Stopping at five levels bounds the work on a long topic yet still tells too many from four:
  // p/h/i/data/x/y stops at x and is refused, as is p/h/i/data/ for its empty fifth level.
  while (levels.size() < 5) {
    const std::size_t slash = topic.find('/');
    levels.push_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) break;
    topic.remove_prefix(slash + 1);
  }
  if (levels.size() != 4 || levels[0] != prefix) return std::nullopt;
  if (!valid_name(levels[1]) || !valid_name(levels[2])) return std::nullopt;
  if (levels[3] != "data" && levels[3] != "ack") return std::nullopt;
  // Copied into strings, because the levels are views into the caller's topic.
  return TopicParts{std::string(levels[1]), std::string(levels[2]), levels[3] == "ack"};
}

}  // namespace fleet
