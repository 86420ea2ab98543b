// A directory of its own for a test's files, removed with everything in it when the test ends,
// also when an assertion fails.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();  // throws std::system_error
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in the directory; returns its path.
  std::string file(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The names of the entries of a directory, in no particular order.
std::vector<std::string> files_in(const std::string& dir);

}  // namespace testsupport
