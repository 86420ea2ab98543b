#include "compressor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "names.hpp"
#include "posix_basics.hpp"

namespace tapwriter {

using logfolder::compressed_name;
using logfolder::compressed_times_name;
using logfolder::Fd;
using logfolder::plain_name;
using logfolder::sync_folder;
using logfolder::temporary_name;
using logfolder::temporary_times_name;
using logfolder::times_name;
namespace {

// Small enough that a slice takes well under a millisecond, and that the whole compressor
// (these buffers and zstd's tables for a 64 KiB window) stays far inside the memory budget.
constexpr std::size_t slice = std::size_t{64} * 1024;
constexpr int level = 1;
constexpr int window_log = 16;
constexpr double retry_after = 1.0;

}  // namespace

Compressor::Compressor(int dir, Troubles& troubles)
    : dir_(dir), troubles_(troubles), cctx_(nullptr) {}

Compressor::~Compressor() {
  abandon();
  ZSTD_freeCCtx(cctx_);
}

void Compressor::enqueue(const std::string& stem) {
  queue_.push_back(stem);
}

void Compressor::forget(const std::string& stem) {
  if (job_ && job_->stem == stem) abandon();
  std::erase(queue_, stem);
}

bool Compressor::ready(double now) const {
  return !idle() && now >= resume_at_;
}

void Compressor::abandon() {
  if (!job_) return;
  const std::string stem = job_->stem;
  job_.reset();
  unlinkat(dir_, temporary_name(stem).c_str(), 0);
  unlinkat(dir_, temporary_times_name(stem).c_str(), 0);
  queue_.push_front(stem);
  // The memory given back while idle: assigning {} would keep the vectors' capacity.
  std::vector<char>().swap(in_buffer_);
  std::vector<char>().swap(out_buffer_);
}

void Compressor::fail(const std::string& what, int error, double now) {
  const std::string stem = job_ ? job_->stem : queue_.front();
  abandon();
  trouble(troubles_, Topic::compress,
          "cannot compress " + plain_name(stem) + ": " + what + ": " + std::strerror(error) +
              "; it stays as it is, trying again every second");
  resume_at_ = now + retry_after;
}

// A new zstd frame from job_->in into `temporary`. False with errno on failure.
bool Compressor::begin_frame(const std::string& temporary) {
  struct stat info {};
  if (fstat(job_->in.get(), &info) == -1) return false;
  // O_TRUNC: a temporary by this name can only be a compression that was abandoned.
  job_->out = Fd(openat(dir_, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!job_->out.is_open()) return false;
  if (cctx_ == nullptr && (cctx_ = ZSTD_createCCtx()) == nullptr) {
    errno = ENOMEM;
    return false;
  }
  ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx_, static_cast<unsigned long long>(info.st_size));
  return true;
}

bool Compressor::start() {
  const std::string stem = queue_.front();
  Fd in(openat(dir_, plain_name(stem).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.is_open()) {
    if (errno != ENOENT) return false;
    queue_.pop_front();  // gone meanwhile: nothing to do
    return true;
  }
  queue_.pop_front();
  job_ = Job{stem, std::move(in), Fd(), false, false, std::nullopt};
  if (!begin_frame(temporary_name(stem))) return false;
  in_buffer_.resize(slice);
  out_buffer_.resize(slice);
  return true;
}

// The data's temporary is complete: synced, then on to the times, if any.
bool Compressor::start_times() {
  if (fdatasync(job_->out.get()) == -1) return false;
  job_->out = Fd();
  job_->on_times = true;
  job_->in = Fd(openat(dir_, times_name(job_->stem).c_str(), O_RDONLY | O_CLOEXEC));
  if (!job_->in.is_open()) return errno == ENOENT;  // a part without times (an older writer's)
  job_->has_times = true;
  job_->span.emplace(logfolder::stem_ms(job_->stem).value_or(0));
  return begin_frame(temporary_times_name(job_->stem));
}

bool Compressor::finish() {
  const std::string stem = job_->stem;
  if (job_->has_times) {
    if (fdatasync(job_->out.get()) == -1) return false;
    job_->out = Fd();
    if (renameat(dir_, temporary_times_name(stem).c_str(), dir_,
                 compressed_times_name(stem).c_str()) == -1) {
      return false;
    }
    // Renamed before the data's, with no folder sync between: should a power cut keep the
    // data's rename and lose this one, the part is compressed with its times left plain, whole.
  }
  if (renameat(dir_, temporary_name(stem).c_str(), dir_, compressed_name(stem).c_str()) == -1) {
    return false;
  }
  job_.reset();
  sync_folder(dir_);
  // Both copies exist until here; a start after a crash in between keeps the compressed ones.
  unlinkat(dir_, times_name(stem).c_str(), 0);
  unlinkat(dir_, plain_name(stem).c_str(), 0);
  sync_folder(dir_);
  std::vector<char>().swap(in_buffer_);
  std::vector<char>().swap(out_buffer_);
  if (queue_.empty()) {
    // Its tables too, while idle: a collector holds a compressor for each of a thousand streams.
    ZSTD_freeCCtx(cctx_);
    cctx_ = nullptr;
  }
  ++finished_;
  resolved(troubles_, Topic::compress, "compressing again");
  return true;
}

void Compressor::step(double now) {
  if (!ready(now)) return;
  if (!job_) {
    if (!start()) {
      fail("opening it", errno, now);
      return;
    }
    if (!job_) return;
  }
  if (job_->on_times && !job_->has_times) {
    if (!finish()) fail("finishing " + compressed_name(job_->stem), errno, now);
    return;
  }
  const ssize_t n = read(job_->in.get(), in_buffer_.data(), in_buffer_.size());
  if (n == -1) {
    if (errno != EINTR) fail("reading it", errno, now);
    return;
  }
  if (job_->span) job_->span->take({in_buffer_.data(), static_cast<std::size_t>(n)});
  ZSTD_inBuffer input{in_buffer_.data(), static_cast<std::size_t>(n), 0};
  const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
  const std::string temporary =
      job_->on_times ? temporary_times_name(job_->stem) : temporary_name(job_->stem);
  for (;;) {
    ZSTD_outBuffer output{out_buffer_.data(), out_buffer_.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx_, &output, &input, mode);
    if (ZSTD_isError(left)) {
      fail(ZSTD_getErrorName(left), EINVAL, now);
      return;
    }
    if (!tapline::write_all(job_->out.get(), {out_buffer_.data(), output.pos})) {
      fail("writing " + temporary, errno, now);
      return;
    }
    if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) break;
  }
  if (n > 0) return;
  if (!job_->on_times) {
    if (!start_times())
      fail("compressing its times into " + temporary_times_name(job_->stem), errno, now);
    return;
  }
  if (!tapline::write_all(job_->out.get(), logfolder::span_frame(job_->span->span()))) {
    fail("writing " + temporary, errno, now);
    return;
  }
  const std::string stem = job_->stem;
  if (!finish()) fail("finishing " + compressed_name(stem), errno, now);
}

}  // namespace tapwriter
