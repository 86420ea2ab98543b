/*
 * Opens a part's data file and its times file for appending, either new (create_part) or continued
 * (reopen_part). Without the data file there is no part; without the times file there is one, with
 * the reason in times_error.
 */
#include "parts.hpp"

#include <fcntl.h>

#include <cerrno>

#include "names.hpp"
#include "record.hpp"

namespace logfolder {

namespace {

constexpr int append_flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t part_mode = 0640;

}  // namespace

std::optional<PartFiles> create_part(int dir, const std::string& stem) {
  // Recorded before the file exists, so a crash in between leaves no part unrecorded.
  if (!note_in_record(dir, '+', stem)) return std::nullopt;
  PartFiles files;
  files.data =
      Fd(openat(dir, plain_name(stem).c_str(), append_flags | O_CREAT | O_EXCL, part_mode));
  if (!files.data.is_open()) {
    // Saved because taking the stem back out of the record may change errno.
    const int error = errno;
    note_in_record(dir, '-', stem);
    errno = error;
    return std::nullopt;
  }
  files.times =
      Fd(openat(dir, times_name(stem).c_str(), append_flags | O_CREAT | O_EXCL, part_mode));
  if (!files.times.is_open()) files.times_error = errno;
  return files;
}

std::optional<PartFiles> reopen_part(int dir, const std::string& stem) {
  PartFiles files;
  // No O_EXCL: an existing file is continued, a missing one made.
  files.data = Fd(openat(dir, plain_name(stem).c_str(), append_flags | O_CREAT, part_mode));
  if (!files.data.is_open()) return std::nullopt;
  files.times = Fd(openat(dir, times_name(stem).c_str(), append_flags | O_CREAT, part_mode));
  if (!files.times.is_open()) files.times_error = errno;
  return files;
}

}  // namespace logfolder
