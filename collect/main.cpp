// tapline-collect: takes the fleet's streams off an MQTT broker into one log folder a stream,
// ROOT/HOST/INSTANCE/, each byte exactly once, and acknowledges what is durable.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "broker.hpp"
#include "collector.hpp"
#include "connection.hpp"
#include "figures.hpp"
#include "folder.hpp"
#include "hold.hpp"
#include "message.hpp"
#include "report.hpp"
#include "signals.hpp"
#include "topics.hpp"

namespace {

constexpr int bad_settings = 78;  // EX_CONFIG
constexpr int turn_ms = 100;      // the longest wait on the network in one turn
// The most messages taken in one turn.
constexpr std::size_t group_messages = 512;
// A group of writes: all those taken within this long of its first, made durable with one sync
// and then acknowledged. A shipper sends a live stream's bytes once a second (its --batch), so
// this adds a fifth of that to their wait and makes the syncs five a second, not one a stream.
constexpr double group_seconds = 0.2;
// Or ends once it holds this many bytes: a shipper catching up has its window in flight, and
// waiting out the 0.2 s with all of it would make the window's size a limit on the rate.
constexpr std::uint64_t group_bytes = std::uint64_t{2} << 20;

void say(const std::string& line) {
  const std::string text = "tapline-collect: " + line + "\n";
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // nowhere to say it
  }
}

// Each stream holds four files open (its folder, lock, data and times): a thousand streams take
// more than the soft limit's usual 1024, and the hard limit is there to be taken (the broker's
// link is polled, never select(2)ed, so a high descriptor does no harm).
void raise_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == -1) say("cannot raise the limit of open files");
  }
}

// syncfs(2) reports a failed writeback only since Linux 5.8: before, it could say a group is
// durable that is not.
bool syncfs_reports_errors() {
  utsname name{};
  if (uname(&name) != 0) return false;
  const std::string_view release(name.release);
  int major = 0;
  int minor = 0;
  const auto [dot, major_error] =
      std::from_chars(release.data(), release.data() + release.size(), major);
  if (major_error != std::errc() || dot == release.data() + release.size() || *dot != '.')
    return false;
  const auto [end, minor_error] = std::from_chars(dot + 1, release.data() + release.size(), minor);
  return minor_error == std::errc() && (major > 5 || (major == 5 && minor >= 8));
}

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int run(int argc, char** argv) {
  CLI::App app{
      "Takes the streams tapline-ship sends through an MQTT broker into a log folder each."};
  fleet::Connection connection;
  connection.client_id = "tapline-collect";
  connection.client_id_help = "the broker session's name, kept across restarts (tapline-collect)";
  std::string root;
  std::string metrics_path;
  app.add_option("--metrics", metrics_path,
                 "a file to keep the figures in, for node_exporter's textfile collector");
  app.add_option("--root", root, "where the streams' folders go, as ROOT/HOST/INSTANCE")
      ->required();
  std::string group_sync = "filesystem";
  app.add_option("--group-sync", group_sync,
                 "how a group of writes is made durable: one syncfs of the root's filesystem, or "
                 "an fdatasync of each file written (filesystem)")
      ->check(CLI::IsMember({"filesystem", "files"}));
  if (const auto status = fleet::parse_command_line(app, argc, argv, connection, say)) {
    return *status;
  }
  const std::string& prefix = connection.prefix;
  if (!tapwriter::make_folder(root)) {
    say("cannot make " + root + ": " + std::strerror(errno));
    return bad_settings;
  }
  const logfolder::Fd root_dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir.is_open()) {
    say("cannot open " + root + ": " + std::strerror(errno));
    return bad_settings;
  }
  if (connection.check) return 0;

  collect::GroupSync sync_by =
      group_sync == "files" ? collect::GroupSync::files : collect::GroupSync::filesystem;
  if (sync_by == collect::GroupSync::filesystem && !syncfs_reports_errors()) {
    say("this kernel's syncfs does not report failed writes: syncing each file instead");
    sync_by = collect::GroupSync::files;
  }
  raise_file_limit();

  // The folders' own troubles (a compression that fails) are said as the collector's.
  tapwriter::set_program("tapline-collect");
  fleet::install_signal_handlers();
  collect::Collector collector(root_dir.get(), root, say, sync_by);
  std::deque<fleet::Incoming> incoming;
  collect::MetricsFile metrics_file(metrics_path, root);
  const std::string filter = prefix + "/+/+/data";
  // A persistent session: what comes while the collector is away waits in the broker.
  fleet::Broker broker(
      connection.address, connection.credentials, connection.client_id, false, say,
      [&] {
        if (!broker.subscribe(filter)) say("cannot subscribe to " + filter);
      },
      [&](fleet::Incoming&& message) { incoming.push_back(std::move(message)); });

  auto acknowledge = [&] {
    for (const auto& [label, ack] : collector.commit()) {
      const std::size_t slash = label.find('/');
      if (!broker.publish(fleet::ack_topic(prefix, label.substr(0, slash), label.substr(slash + 1)),
                          fleet::encode(ack), true)) {
        collector.acknowledge_again(label);
      } else {
        metrics_file.acknowledged(monotonic());
      }
    }
  };
  double group_began = -1;  // when the group's first write was taken; -1: none yet
  while (!fleet::stop_requested()) {
    int wait_ms = incoming.empty() ? turn_ms : 0;
    if (group_began >= 0) {
      const double left = group_began + group_seconds - monotonic();
      wait_ms = std::clamp(static_cast<int>(left * 1000), 0, wait_ms);
    }
    broker.run(wait_ms, monotonic());
    // What the network already holds joins this group: one sync for all of it.
    for (std::size_t before = 0; incoming.size() > before && incoming.size() < group_messages;) {
      before = incoming.size();
      broker.run(0, monotonic());
    }
    for (std::size_t taken = 0;
         !incoming.empty() && taken < group_messages && collector.unsynced_bytes() < group_bytes;
         ++taken) {
      collector.take(incoming.front().topic, incoming.front().payload, prefix, monotonic());
      incoming.pop_front();
    }
    if (collector.unsynced() && group_began < 0) group_began = monotonic();
    if (!collector.unsynced() || monotonic() >= group_began + group_seconds ||
        collector.unsynced_bytes() >= group_bytes) {
      acknowledge();
      group_began = -1;
    }
    if (incoming.empty()) collector.compress(monotonic(), 0.02);
    metrics_file.update(collector, monotonic());
    if (fleet::take_status_requests() > 0) {
      const collect::Counts& counts = collector.counts();
      say(std::to_string(collector.streams()) + " streams, " + std::to_string(counts.messages) +
          " messages, " + std::to_string(counts.bytes) + " bytes written, " +
          std::to_string(counts.duplicates) + " duplicates dropped, " +
          std::to_string(counts.holes) + " refused for a hole, " + std::to_string(counts.gaps) +
          " gaps, " + std::to_string(counts.refused) + " refused, " + std::to_string(counts.syncs) +
          " syncs; broker " + broker.where() +
          (broker.connected() ? " connected" : " not connected"));
    }
  }
  // What was taken is made durable and acknowledged; what was not is the broker's still.
  acknowledge();
  metrics_file.update(collector, monotonic(), true);
  broker.close(1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    say(std::string("stopped: ") + error.what());
    return 70;  // EX_SOFTWARE
  }
}
