// tapline-writer's settings: what its command line asks for, checked before a byte is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tapwriter {

struct Settings {
  std::string folder;
  std::uint64_t rotate_size =
      std::uint64_t{10} * 1024 * 1024;  // a new file at this size, unless daily
  bool rotate_daily = false;            // a new file for each UTC day instead
  unsigned keep = 0;                    // files kept, the open one included; 0: no count
  std::uint64_t max_use = 0;            // cap on the folder's log files; 0: none
  std::uint64_t keep_free = 0;          // free space to leave on the filesystem; 0: none
  std::int64_t max_age_ms = 0;          // closed parts with older bytes only go; 0: no age
  double sync_seconds = 1;              // most time written data waits for fdatasync
  bool compress = true;                 // closed files become .log.zst
  int ready_fd = -1;  // told "ready" once the folder is held and the first file open; -1: none
};

struct Parsed {
  enum class Action { run, check, help, version, refuse };
  Action action = Action::refuse;
  Settings settings;
  std::string message;  // the help or version text, or the one line that refuses a setting
};

// Reads the command line; a setting it cannot use is refused with one line naming it.
Parsed parse_command_line(int argc, const char* const* argv, std::string_view version = "");

// "10M", "500K", "2G", "4096B": bytes (K, M, G are powers of 1024); nothing if malformed or
// without its unit.
std::optional<std::uint64_t> parse_size(std::string_view text);

// Why the folder cannot hold the log ("" if it can). A missing folder can, if it can be made:
// its nearest existing parent is a folder the writer may write.
std::string folder_problem(const std::string& folder);

}  // namespace tapwriter
