// tapline-log's command line: what to read and how, decided before anything is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "time_spec.hpp"

namespace taplog {

// Where the service's instances keep their folders.
inline constexpr const char* default_root = "/var/log/tapline";

struct Options {
  // Folders, service instances' names, or globs over the names; with `all`, every instance.
  std::vector<std::string> sources;
  bool all = false;
  std::string root = default_root;
  std::optional<Micros> since;
  std::optional<Micros> until;
  bool timestamps = false;
  bool utc = false;
  bool follow = false;
  std::optional<std::uint64_t> lines;  // only the last N lines
  bool foreign = false;             // also the files with the writer's names that are not its parts
  std::optional<std::string> grep;  // only the lines that match this pattern
  bool ignore_case = false;
  bool list = false;  // a row per source instead of its stream
  bool json = false;  // a record per line, its bytes escaped
};

struct Parsed {
  enum class Action { run, help, refuse };
  Action action = Action::refuse;
  Options options;
  std::string message;  // the help text, or the one line that refuses the command line
};

// Reads the command line; relative times count from `now`.
Parsed parse_command_line(int argc, const char* const* argv, Micros now);

// The folder to read: SOURCE itself if it is a folder (`is_folder`) or a path, else the service
// instance's folder under `root`.
std::string folder_of(const std::string& source, bool is_folder,
                      const std::string& root = default_root);

}  // namespace taplog
