// The CPU one update of tapline's metrics file takes: the figures as text, and the text written
// to a temporary file and renamed over the file, as tapline does once a second.
// Usage: metrics-write DIR [COUNT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "metrics.hpp"
#include "port_metrics.hpp"

namespace {

// Compares two averages of process CPU time, so time spent waiting for the disk is left out. The
// first loop only renders a port's figures as text; the second also has metrics::replace_file put
// the text in place, so the difference between the averages is the cost of the file work. Both
// loops advance the same Stats, so the text changes from round to round.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: metrics-write DIR [COUNT]\n", stderr);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/tapline-bench.prom";
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  const tapline::LineName line{
      .device = "/dev/serial/by-id/usb-FTDI_USB-RS485-if00-port0", .port = 0, .baud = 19200};
  tapline::Stats stats{.bytes_written = 123456789,
                       .passes = 98765432,
                       .no_reply = 12,
                       .bad_reply = 3,
                       .reopened = 2,
                       .last_good_reply = 100,
                       .answering = true,
                       .output_blocked = 1.5};

  // Adds up the text lengths for the average size printed at the end, which also gives the
  // rendered text a use.
  std::size_t size = 0;
  double start = cpu_seconds();
  for (long i = 0; i < count; ++i) {
    ++stats.passes;
    size += tapline::port_metrics_text(line, stats, 100.5, 1797337160.5).size();
  }
  const double text_s = (cpu_seconds() - start) / static_cast<double>(count);

  start = cpu_seconds();
  for (long i = 0; i < count; ++i) {
    ++stats.passes;
    // A nonzero result is an errno value; the run stops there, since an average over failed
    // updates would mean nothing.
    if (const int error = metrics::replace_file(
            path, tapline::port_metrics_text(line, stats, 100.5, 1797337160.5));
        error != 0) {
      std::fprintf(stderr, "metrics-write: %s\n", std::strerror(error));
      return 1;
    }
  }
  const double update_s = (cpu_seconds() - start) / static_cast<double>(count);
  // Removed once the second average is taken, so the removal is not in it.
  std::remove(path.c_str());
  std::printf(
      "metrics file of %zu bytes: text %.1f us, text + replace %.1f us of CPU per update (%ld "
      "updates)\n",
      size / static_cast<std::size_t>(count), text_s * 1e6, update_s * 1e6, count);
}
