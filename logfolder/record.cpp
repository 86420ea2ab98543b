/*
 * Keeps and reads back the log of "+STEM" and "-STEM" lines that tells the writer's parts from
 * other files. Reading goes through RecordReader: reopen() starts from an empty state, read_on()
 * pulls bytes to the end of the file, and take() turns complete lines into changes to the set of
 * stems. own_parts() then weighs that set against the folder listing and the `current` link. On
 * the writing side, note_in_record() appends one change, while rewrite_record() replaces the whole
 * file, which a reader notices by its new inode.
 */
#include "record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "names.hpp"
#include "posix_basics.hpp"

namespace logfolder {

Record read_record(int dir) {
  RecordReader reader(dir);
  return reader.record();
}

RecordReader::RecordReader(int dir) : dir_(dir) {
  reopen();
}

// removed_ is not cleared, so removals read earlier and not yet asked for survive a replaced
// record.
void RecordReader::reopen() {
  record_ = Record{};
  partial_.clear();
  lines_ = 0;
  inode_ = 0;
  device_ = 0;
  // Non-blocking: a FIFO by that name must not hang the open.
  fd_ = Fd(openat(dir_, record_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd_.is_open()) {
    if (errno == ENOENT) return;
    // Any failure but ENOENT counts as a record that is there; otherwise own_parts() could take
    // the folder for an earlier writer's and claim every log in it.
    record_.found = true;
    // O_NOFOLLOW on a symbolic link fails with ELOOP: say what it is rather than "too many links".
    record_.problem =
        std::string(record_name) + ": " +
        (errno == ELOOP ? "a symbolic link, not the writer's record" : std::strerror(errno));
    return;
  }
  record_.found = true;
  struct stat info {};
  if (fstat(fd_.get(), &info) == -1) {
    record_.problem = std::string(record_name) + ": " + std::strerror(errno);
    fd_ = Fd();
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    record_.problem = std::string(record_name) + ": " +
                      (S_ISDIR(info.st_mode) ? "a folder" : "not a regular file") +
                      ", not the writer's record";
    fd_ = Fd();
    return;
  }
  // Taken from the open descriptor, not the name, so they identify the file really being read.
  // While fd_ holds that file open, its inode number cannot pass to a new one.
  inode_ = info.st_ino;
  device_ = info.st_dev;
  read_on();
}

bool RecordReader::refresh() {
  struct stat now {};
  const bool there = fstatat(dir_, record_name, &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno == ENOENT && !record_.found) return false;  // still none
  if (!there || !fd_.is_open() || now.st_ino != inode_ || now.st_dev != device_) {
    // Made, replaced (compacted at a writer's start), removed, or unreadable when last read.
    reopen();
    return true;
  }
  return read_on();
}

// The descriptor keeps its place between calls, so each call sees just what was appended. A failed
// read closes it, which makes the next refresh() start over. A damaged line counts as a change
// too.
bool RecordReader::read_on() {
  const std::size_t lines_before = lines_;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = read(fd_.get(), buffer.data(), buffer.size());
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) {
      record_.problem = std::string(record_name) + ": " + std::strerror(errno);
      fd_ = Fd();
      return true;
    }
    if (n == 0) break;
    take({buffer.data(), static_cast<std::size_t>(n)});
  }
  return lines_ != lines_before;
}

void RecordReader::take(std::string_view text) {
  // A read may end anywhere: after "+STE", the text "M\n-ST" completes "+STEM" and leaves "-ST"
  // waiting for the next call.
  partial_.append(text);
  std::size_t begin = 0;
  for (std::size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    ++lines_;
    const std::string_view line = std::string_view(partial_).substr(begin, end - begin);
    // The length test comes first because line[0] below needs a character; the stem is checked by
    // parsing the file name it would give.
    const auto parts = line.size() < 2 ? std::nullopt : parse_name(plain_name(line.substr(1)));
    if (!parts || (line[0] != '+' && line[0] != '-')) {
      if (record_.problem.empty()) {
        record_.problem = std::string(record_name) + ": damaged: line " + std::to_string(lines_) +
                          " is neither +STEM nor -STEM";
      }
      continue;
    }
    if (line[0] == '+') record_.stems.insert(parts->stem);
    // A "-STEM" for a stem not in the set is passed over, so a repeated one reports a single
    // removal.
    if (line[0] == '-' && record_.stems.erase(parts->stem) > 0) removed_.push_back(parts->stem);
  }
  partial_.erase(0, begin);
}

std::string current_part(int dir) {
  std::array<char, 256> target{};
  const ssize_t n = readlinkat(dir, current_name, target.data(), target.size() - 1);
  // readlinkat adds no terminator, so the length it returns bounds the name. A missing `current`,
  // or one that is no link, gives "".
  if (n <= 0) return "";
  const auto parts = parse_name(std::string_view(target.data(), static_cast<std::size_t>(n)));
  return parts ? parts->stem : "";
}

OwnParts own_parts(int dir, const Listing& listing) {
  OwnParts own;
  own.record = read_record(dir);
  if (own.record.found) {
    own.stems = own.record.stems;
    const std::string newest = current_part(dir);
    const auto is_newest = [&](const LogFile& file) { return file.stem == newest; };
    if (!newest.empty() && !own.stems.contains(newest) &&
        (std::any_of(listing.logs.begin(), listing.logs.end(), is_newest) ||
         std::any_of(listing.orphan_times.begin(), listing.orphan_times.end(), is_newest))) {
      own.stems.insert(newest);
      own.lacked_current = newest;
    }
  } else if (!listing.logs.empty() && !current_part(dir).empty()) {
    own.earlier_writer = true;
    for (const LogFile& file : listing.logs) own.stems.insert(file.stem);
  }
  return own;
}

bool rewrite_record(int dir, const std::set<std::string>& stems) {
  std::string text;
  for (const std::string& stem : stems) text.append("+").append(stem).append("\n");
  {
    // The inner block closes the temporary before the rename. Its data is synced first, so a
    // failure up to there leaves the old record in place; O_TRUNC discards what an interrupted
    // attempt left.
    const Fd fd(openat(dir, record_temporary_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    if (!fd.is_open() || !tapline::write_all(fd.get(), text) || fdatasync(fd.get()) == -1) {
      return false;
    }
  }
  return renameat(dir, record_temporary_name, dir, record_name) == 0 && sync_folder(dir);
}

bool note_in_record(int dir, char change, std::string_view stem, bool sync) {
  const Fd fd(openat(dir, record_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd.is_open()) return false;
  std::string line(1, change);
  line.append(stem).append("\n");
  return tapline::write_all(fd.get(), line) && (!sync || fdatasync(fd.get()) == 0);
}

}  // namespace logfolder
