// What every harness shares: a broken invariant ends the run as a crash does, so that libFuzzer
// keeps the input that broke it; and a scratch folder for the parsers that read real files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition) ((condition) ? void(0) : fuzz::broken(#condition, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

// A folder of its own under $TMPDIR (else /tmp), open for the *at() calls, removed at exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tapline-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) broken("mkdtemp", __FILE__, __LINE__);
    path_ = pattern;
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ == -1) broken("open the scratch folder", __FILE__, __LINE__);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  int fd() const { return fd_; }

  // Replaces `name` with exactly `bytes`.
  void put(const std::string& name, std::string_view bytes) const { write(name, bytes, O_TRUNC); }
  void append(const std::string& name, std::string_view bytes) const {
    write(name, bytes, O_APPEND);
  }

 private:
  void write(const std::string& name, std::string_view bytes, int how) const {
    const int file = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0600);
    if (file == -1) broken("open a scratch file", __FILE__, __LINE__);
    while (!bytes.empty()) {
      const ssize_t n = ::write(file, bytes.data(), bytes.size());
      if (n <= 0) broken("write a scratch file", __FILE__, __LINE__);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    close(file);
  }
  std::string path_;
  int fd_ = -1;
};

}  // namespace fuzz
