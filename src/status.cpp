/*
 * Builds the one-line report from a line's identity and its running counts. The age of the last
 * good reply is formatted first, into its own small buffer, because both forms of the report embed
 * it as text. The gateway or the serial form then follows, and the device name goes in front. The
 * clock reading comes from the caller, so equal arguments give equal text.
 */
#include "status.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace tapline {

std::string status_line(const LineName& line, const Stats& stats, double now) {
  std::array<char, 64> last_good{};
  // A negative time means no good reply yet, and subtracting it would give a meaningless age. With
  // now at 120.0, a reply at 117.5 reads "2.5 s ago".
  if (stats.last_good_reply < 0) {
    std::snprintf(last_good.data(), last_good.size(), "never");
  } else {
    std::snprintf(last_good.data(), last_good.size(), "%.1f s ago", now - stats.last_good_reply);
  }
  std::array<char, 320> figures{};
  if (line.via_gateway) {
    // Which of the two does not answer tells the network (the gateway) from the bus behind it.
    std::snprintf(figures.data(), figures.size(),
                  " port %d: %" PRIu64 " bytes written, %" PRIu64 " passes; failed reads: %" PRIu64
                  " no reply from the gateway, %" PRIu64 " bad reply, %" PRIu64
                  " controller not reached by the gateway; connection re-opened %" PRIu64
                  " times; last good reply %s, controller %s, gateway %s\n",
                  line.port, stats.bytes_written, stats.passes, stats.no_reply, stats.bad_reply,
                  stats.gateway_exception, stats.reopened, last_good.data(),
                  stats.answering ? "answering" : "not answering",
                  stats.gateway_answering ? "answering" : "not answering");
  } else {
    std::snprintf(
        figures.data(), figures.size(),
        " port %d at %ld baud: %" PRIu64 " bytes written, %" PRIu64
        " passes; failed reads: %" PRIu64 " no reply, %" PRIu64
        " bad reply; line re-opened %" PRIu64 " times; last good reply %s, controller %s\n",
        line.port, line.baud, stats.bytes_written, stats.passes, stats.no_reply, stats.bad_reply,
        stats.reopened, last_good.data(), stats.answering ? "answering" : "not answering");
  }
  // The device name stays out of the fixed buffer: snprintf would cut a long one, and the closing
  // newline with it.
  return "tapline: " + std::string(line.device) + figures.data();
}

}  // namespace tapline
