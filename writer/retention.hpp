// Which of the writer's oldest parts its limits want gone, and what stays beyond them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tapwriter {

struct Limits {
  unsigned keep = 0;            // parts, the open one included; 0: no count
  std::uint64_t max_use = 0;    // 0: no cap
  std::uint64_t keep_free = 0;  // 0: no floor
  // Closed parts whose newest byte is older than this (ms since the epoch) go; none: no age.
  std::optional<std::int64_t> older_than_ms;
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
  std::int64_t newest_ms = 0;  // the time of its newest byte, looked up only for an age limit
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

// The same from the oldest parts alone, so that a decision costs the same however many parts
// are kept: `count` parts in all, `used` bytes of them settled. The removal never goes past the
// end of `oldest`: when it reaches it, a longer stretch decides further.
Verdict decide_retention(const std::vector<Part>& oldest, std::size_t count, std::uint64_t used,
                         const Limits& limits, std::uint64_t free);

}  // namespace tapwriter
