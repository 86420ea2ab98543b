// Which of the writer's oldest parts its limits want gone, and what stays beyond them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tapwriter {

struct Limits {
  unsigned keep = 0;            // parts, the open one included
  std::uint64_t max_use = 0;    // 0: no cap
  std::uint64_t keep_free = 0;  // 0: no floor
};

// One of the writer's own parts, as retention sees it.
struct Part {
  std::string stem;
  std::uint64_t size = 0;  // what its files take now
  // Its size is what it will stay at: compressed, or to stay plain. A part still to be
  // compressed (and the open one, when closed parts are compressed) counts once it is.
  bool settled = true;
  // Never removed: the open part, and the last closed one until it is compressed.
  bool newest = false;
};

struct Verdict {
  std::size_t remove = 0;     // how many of the oldest parts go
  bool over_max_use = false;  // still, once they are gone
  bool over_keep_free = false;
  std::uint64_t used = 0;  // counted towards max_use, once they are gone
};

// Removes oldest first, and stops at the first part that may not go yet (the newest, or, for a
// size limit, one waiting for its compression), so that what is kept is always one stretch of
// the stream.
// The space a removal frees is its size.
Verdict decide_retention(const std::vector<Part>& parts, const Limits& limits, std::uint64_t free);

}  // namespace tapwriter
