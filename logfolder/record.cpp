#include "record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "folder.hpp"
#include "names.hpp"
#include "posix_basics.hpp"

namespace logfolder {

std::optional<std::set<std::string>> read_record(int dir) {
  const Fd fd(openat(dir, record_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.is_open()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::set<std::string> stems;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    if (line.size() < 2) continue;
    const auto parts = parse_name(plain_name(line.substr(1)));
    if (!parts) continue;
    if (line[0] == '+') stems.insert(parts->stem);
    if (line[0] == '-') stems.erase(parts->stem);
  }
  return stems;
}

bool rewrite_record(int dir, const std::set<std::string>& stems) {
  std::string text;
  for (const std::string& stem : stems) text.append("+").append(stem).append("\n");
  {
    const Fd fd(openat(dir, record_temporary_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    if (!fd.is_open() || !tapline::write_all(fd.get(), text) || fdatasync(fd.get()) == -1) {
      return false;
    }
  }
  return renameat(dir, record_temporary_name, dir, record_name) == 0 && sync_folder(dir);
}

bool note_in_record(int dir, char change, std::string_view stem) {
  const Fd fd(openat(dir, record_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd.is_open()) return false;
  std::string line(1, change);
  line.append(stem).append("\n");
  return tapline::write_all(fd.get(), line) && fdatasync(fd.get()) == 0;
}

}  // namespace logfolder
