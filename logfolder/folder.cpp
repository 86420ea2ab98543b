/*
 * Turns the folder's entries into one Listing, with small wrappers for descriptors, syncing and
 * free space around it. list_folder walks the entries once, keeps those parse_name accepts,
 * gathers the files sharing a stem into one LogFile, and at the end parts the stems with data from
 * those with times alone. Failures go into the Listing, beside what was read before them.
 */
#include "folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "names.hpp"

namespace logfolder {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ != -1) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ != -1) close(fd_);
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Listing list_folder(int dir) {
  Listing listing;
  // Opened anew rather than duplicated: it has its own read position, so each listing starts at
  // the first entry, and closedir leaves `dir` open.
  const int copy = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = copy == -1 ? nullptr : fdopendir(copy);
  if (stream == nullptr) {
    listing.error = std::strerror(errno);
    // fdopendir takes the descriptor over only when it succeeds.
    if (copy != -1) close(copy);
    return listing;
  }
  std::map<std::string, LogFile> by_stem;  // sorted: stem order is stream order
  for (;;) {
    errno = 0;  // readdir's end and its failure differ only in errno
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) listing.error = std::strerror(errno);
      break;
    }
    using Kind = NameParts::Kind;
    const auto parts = parse_name(entry->d_name);
    if (!parts) continue;
    if (parts->kind == Kind::temporary || parts->kind == Kind::temporary_times) {
      listing.temporaries.emplace_back(entry->d_name);
      continue;
    }
    struct stat info {};
    if (fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == -1) {
      // Removed since it was listed: gone, no problem. Anything else (EOVERFLOW, EIO) is.
      if (errno != ENOENT)
        listing.problems.push_back(std::string(entry->d_name) + ": " + std::strerror(errno));
      continue;
    }
    // A symbolic link ends here too, whatever it points to, since fstatat did not follow it.
    if (!S_ISREG(info.st_mode)) {
      listing.not_files.emplace_back(entry->d_name);
      continue;
    }
    LogFile& log = by_stem[parts->stem];
    log.stem = parts->stem;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    switch (parts->kind) {
      case Kind::plain:
        log.plain = true;
        log.plain_size = size;
        break;
      case Kind::compressed:
        log.compressed = true;
        log.compressed_size = size;
        break;
      case Kind::times:
        log.times = true;
        log.times_size = size;
        break;
      // Only compressed_times gets here: both temporary kinds were set aside above.
      default:
        log.compressed_times = true;
        log.compressed_times_size = size;
        break;
    }
    // With 1000 bytes plain, 200 compressed and 80 of times, size is 1280.
    log.size += size;
  }
  closedir(stream);
  for (auto& [stem, log] : by_stem) {
    (log.plain || log.compressed ? listing.logs : listing.orphan_times).push_back(std::move(log));
  }
  return listing;
}

bool sync_folder(int dir) {
  return fsync(dir) == 0;
}

std::uint64_t free_bytes(int dir) {
  struct statvfs info {};
  if (fstatvfs(dir, &info) == -1) return UINT64_MAX;  // unknown: no reason to delete anything
  // Widened before multiplying, so that a 32-bit product cannot overflow.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace logfolder
