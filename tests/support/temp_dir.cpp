/*
 * Makes a uniquely named directory under the system's temporary directory, and removes the whole
 * tree when its owner goes.
 */
#include "temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tapline-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all() reports a failed removal there instead of throwing, which in
  // a destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
  std::string full = *this / name;
  // The unnamed stream is flushed and closed at the end of this statement, so the content can be
  // read by the time the path is returned.
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  const std::filesystem::directory_iterator entries(dir);
  std::transform(begin(entries), end(entries), std::back_inserter(names),
                 [](const auto& entry) { return entry.path().filename().string(); });
  return names;
}

}  // namespace testsupport
