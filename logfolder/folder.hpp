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

// One part, one stretch of the stream: its data in a plain file, a compressed one, or both for a
// moment (both complete then: read one), and its arrival times beside it, likewise.
struct LogFile {
  std::string stem;
  bool plain = false;             // STEM.log
  bool compressed = false;        // STEM.log.zst
  bool times = false;             // STEM.times
  bool compressed_times = false;  // STEM.times.zst
  std::uint64_t plain_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t times_size = 0;
  std::uint64_t compressed_times_size = 0;
  std::uint64_t size = 0;  // of all its files together: what removing the part frees
};

// The writer's files in the folder. Parts with data, in stream order; times left without their
// data file (by a crash while a part was removed) and temporaries are listed apart.
struct Listing {
  std::vector<LogFile> logs;
  std::vector<LogFile> orphan_times;
  std::vector<std::string> temporaries;  // their names: .STEM.log.zst, .STEM.times.zst
  // Entries with the writer's names that could not be looked at ("NAME: why"), and those that
  // are no regular file (their names): listed nowhere above, never to be passed over unsaid.
  std::vector<std::string> problems;
  std::vector<std::string> not_files;
  // Why the folder could not be listed, or not to its end ("" if it was): what was listed
  // stands, and is not all there is.
  std::string error;
};
Listing list_folder(int dir);

// fsync of the folder itself, so that a name created, renamed or removed survives a power cut.
bool sync_folder(int dir);

// Bytes that an unprivileged writer may still take on the folder's filesystem.
std::uint64_t free_bytes(int dir);

}  // namespace logfolder
