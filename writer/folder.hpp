// The log folder: its files, their sizes, and which of them the limits want gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tapwriter {

// A file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool is_open() const { return fd_ != -1; }
  int release();

 private:
  int fd_ = -1;
};

// One stretch of the stream: a plain file, a compressed one, or both for a moment.
struct LogFile {
  std::string stem;
  bool plain = false;
  bool compressed = false;
  std::uint64_t size = 0;  // of both together
};

// The writer's files in the folder, in stream order. Temporaries are listed apart.
struct Listing {
  std::vector<LogFile> logs;
  std::vector<std::string> temporaries;  // their names
};
Listing list_folder(int dir);

// fsync of the folder itself, so that a name created, renamed or removed survives a power cut.
bool sync_folder(int dir);

// Bytes that an unprivileged writer may still take on the folder's filesystem.
std::uint64_t free_bytes(int dir);

struct Limits {
  unsigned keep = 0;            // files, the open one included
  std::uint64_t max_use = 0;    // 0: no cap
  std::uint64_t keep_free = 0;  // 0: no floor
};

// How many of the oldest files must go so that the limits hold, counting the space each frees
// as its size. Never the open file (open_stem), and never more than the closed files before it.
std::size_t files_over_limits(const std::vector<LogFile>& logs, const std::string& open_stem,
                              const Limits& limits, std::uint64_t free);

}  // namespace tapwriter
