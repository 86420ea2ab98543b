// The log folder, as the writer and every reader of it see it: which files hold the stream,
// in which order, and which are a compression under way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace logfolder {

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

}  // namespace logfolder
