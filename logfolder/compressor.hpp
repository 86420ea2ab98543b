// Compression of closed parts, a slice at a time between reads of the stream, so that it never
// holds the stream up for long and needs no thread. The order of work makes a crash at any
// instant harmless: compress the data and then its times each into a hidden temporary and sync
// it (the times' ending with their span, which spares readers reading them through), rename the
// times' to STEM.times.zst, then the data's to STEM.log.zst (from here on the part is
// compressed), sync the folder, and only then remove STEM.log and STEM.times. Every byte and its
// time are always in one complete file.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "folder.hpp"
#include "report.hpp"
#include "times.hpp"

namespace tapwriter {

class Compressor {
 public:
  Compressor(int dir, Troubles& troubles);
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor();

  void enqueue(const std::string& stem);
  // Retention is about to remove the stem: stop any work on it.
  void forget(const std::string& stem);
  // Whether a slice of work may be done now (monotonic seconds).
  bool ready(double now) const;
  bool idle() const { return !job_ && queue_.empty(); }
  // How many files it has compressed: retention waits for them to count as they stay.
  std::uint64_t finished() const { return finished_; }
  // One slice: reads and compresses up to one buffer of the file under way.
  void step(double now);
  // Undoes the compression under way: its temporary goes, the plain file stays.
  void abandon();

 private:
  struct Job {
    std::string stem;
    logfolder::Fd in;
    logfolder::Fd out;
    bool on_times = false;   // the data is compressed and synced; now its times
    bool has_times = false;  // and there are times to compress
    // The times' span, taken as they are compressed, to end their file with.
    std::optional<logfolder::SpanBuilder> span;
  };
  bool start();
  bool begin_frame(const std::string& temporary);
  bool start_times();
  bool finish();
  void fail(const std::string& what, int error, double now);

  int dir_;
  Troubles& troubles_;
  ZSTD_CCtx* cctx_;
  std::deque<std::string> queue_;
  std::optional<Job> job_;
  double resume_at_ = 0;
  std::uint64_t finished_ = 0;
  std::vector<char> in_buffer_;
  std::vector<char> out_buffer_;
};

}  // namespace tapwriter
