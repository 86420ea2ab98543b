// tapline-ship: sends every byte of the gateway's log folders, with the times it arrived, through
// an MQTT broker to tapline-collect, resuming from what the collector confirmed durable.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "broker.hpp"
#include "connection.hpp"
#include "figures.hpp"
#include "hold.hpp"
#include "shipper.hpp"
#include "signals.hpp"
#include "topics.hpp"

namespace {

constexpr int bad_settings = 78;  // EX_CONFIG
constexpr int turn_ms = 50;       // the longest wait on the network in one turn
constexpr double look_for_instances_every = 5;

void say(const std::string& line) {
  const std::string text = "tapline-ship: " + line + "\n";
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // nowhere to say it
  }
}

// Seconds on a clock that setting the system time does not move, so timeouts neither fire early
// nor hang. Only differences between two readings mean anything.
double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string in_folder(const std::string& folder, const std::string& name) {
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The instances' folders under the root whose names may be topics.
std::vector<std::string> instances_under(const std::string& root) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  // A root that cannot be opened gives no instances and no error; with --all it is looked at again
  // a few seconds later.
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // The leading dot rules out "." and ".." as well as hidden folders. is_folder comes last, as
    // it costs a system call.
    if (name.front() != '.' && fleet::valid_name(name) && is_folder(in_folder(root, name))) {
      names.push_back(name);
    }
  }
  return names;
}

// Failure is told through `problem` alone: the text returned may be non-empty and still no valid
// id, so the caller has to test `problem`.
std::string machine_id_of(const std::string& path, std::string& problem) {
  std::string id;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    problem = "cannot read " + path + ": " + std::strerror(errno);
    return "";
  }
  // Larger than the 64 digits allowed, so an id that is too long is seen to be so, not cut to a
  // length that passes.
  char buffer[128];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n > 0) id.assign(buffer, static_cast<std::size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // A failed read or an empty file leaves `id` empty, which is refused here with the same message
  // as a malformed one.
  bool hex = !id.empty() && id.size() <= 64;
  for (const char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) problem = path + " holds no machine id (lowercase hexadecimal)";
  return id;
}

// Checks the settings one after another, and returns bad_settings at the first that does not hold,
// before a broker exists. Then it adds the named sources, connects, and loops until a stop is
// requested.
int run(int argc, char** argv) {
  CLI::App app{
      "Ships the streams kept in tapline-writer folders to tapline-collect through an MQTT "
      "broker."};
  fleet::Connection connection;
  connection.client_id_help = "the broker session's name (tapline-ship-HOST)";
  ship::Settings settings;
  settings.state = "/var/lib/tapline-ship";
  std::string root = "/var/log/tapline";
  std::string machine_id_file = "/etc/machine-id";
  bool all = false;
  std::vector<std::string> sources;
  double batch = 1;
  double resend = 30;
  std::uint64_t window_bytes = settings.window_bytes;
  std::size_t window_messages = settings.window_messages;
  std::string metrics_path;
  app.add_option("--host", settings.host, "this gateway's name in the topics (the host name)");
  app.add_option("--state", settings.state,
                 "where the confirmed positions are kept (/var/lib/tapline-ship)");
  app.add_option("--batch", batch, "seconds a live byte may wait for more before it is sent (1)");
  app.add_option("--root", root, "where the instances' folders are (/var/log/tapline)");
  app.add_flag("--all", all, "every instance under the root, and those that appear later");
  app.add_option("--machine-id-file", machine_id_file,
                 "the file naming this machine (/etc/machine-id)");
  app.add_option("--resend", resend,
                 "seconds without a confirmation before sending again from the last one (30)");
  app.add_option("--window-bytes", window_bytes, "bytes sent and not yet confirmed, at most");
  app.add_option("--window-messages", window_messages,
                 "messages sent and not yet confirmed, at most");
  app.add_option("--metrics", metrics_path,
                 "a file to keep the figures in, for node_exporter's textfile collector");
  app.add_option("sources", sources, "instances under the root by name, or log folders");
  if (const auto status = fleet::parse_command_line(app, argc, argv, connection, say)) {
    return *status;
  }
  settings.prefix = connection.prefix;
  if (settings.host.empty()) {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is left out of the size: gethostname need not end a name it cuts short, and
    // the zeroed array then does.
    gethostname(name, sizeof name - 1);
    settings.host = name;
    // Only the part before the first dot is kept: "gw7.site.lan" gives "gw7".
    if (const std::size_t dot = settings.host.find('.'); dot != std::string::npos) {
      settings.host.resize(dot);
    }
  }
  // Checked after the default is filled in, so the machine's own name has to pass too. It becomes
  // one level of the topics.
  if (!fleet::valid_name(settings.host)) {
    say("--host " + settings.host + ": letters, digits, '.', '_' and '-' only, at most 64");
    return bad_settings;
  }
  // Written as "not within the range" so that a NaN is refused as well: each comparison with it is
  // false.
  if (!(batch > 0 && batch <= 3600) || !(resend >= 1 && resend <= 86400)) {
    say("--batch must be over 0 and at most 3600 s, --resend from 1 to 86400 s");
    return bad_settings;
  }
  // Shipper::send stops as soon as what is in flight reaches either window, so a window of 0 would
  // let nothing out.
  if (window_bytes < settings.message_bytes || window_messages < 1) {
    say("--window-bytes must be at least " + std::to_string(settings.message_bytes) +
        ", --window-messages at least 1");
    return bad_settings;
  }
  // True when both or neither are given: --all with sources compares true with true, and no --all
  // without sources false with false.
  if (all == !sources.empty()) {
    say("name the sources, or give --all");
    return bad_settings;
  }
  std::string problem;
  settings.machine_id = machine_id_of(machine_id_file, problem);
  if (!problem.empty()) {
    say(problem);
    return bad_settings;
  }
  if (!tapwriter::make_folder(settings.state)) {
    say("cannot make " + settings.state + ": " + std::strerror(errno));
    return bad_settings;
  }
  settings.batch = batch;
  settings.resend_after = resend;
  settings.window_bytes = window_bytes;
  settings.window_messages = window_messages;
  // The default waits until the host name is settled, so that gateways with different names get
  // different broker sessions.
  if (connection.client_id.empty()) connection.client_id = "tapline-ship-" + settings.host;

  fleet::install_signal_handlers();
  // Declared before the shipper, whose publish callback refers to it, and filled only further
  // down: nothing may call shipper.send until then.
  std::unique_ptr<fleet::Broker> broker;
  ship::Shipper shipper(
      settings,
      [&](const std::string& topic, const std::string& payload) {
        return broker->publish(topic, payload, false);
      },
      say);
  for (const std::string& source : sources) {
    // A slash makes the source a folder's path, named by its last component: "/srv/logs/gw1" is
    // instance gw1 in that folder, while plain "gw1" is the folder gw1 under the root.
    const bool path = source.find('/') != std::string::npos;
    std::string instance = path ? source.substr(source.find_last_of('/') + 1) : source;
    // A path ending in '/' has no last component; the whole source stands in, so that the name
    // check below refuses it.
    if (path && instance.empty()) instance = source;
    if (!fleet::valid_name(instance)) {
      say(source + ": an instance's name has letters, digits, '.', '_' and '-' only");
      return bad_settings;
    }
    // Two different paths may end in the same name. They would share a topic and a position file,
    // so the second is refused.
    if (shipper.has(instance)) {
      say("named twice: " + instance);
      return bad_settings;
    }
    shipper.add(instance, path ? source : in_folder(root, source));
  }
  // --check ends here: settings and sources have been checked and the state folder made, but no
  // broker has been contacted.
  if (connection.check) return 0;
  // Outlives the loop's turns because both broker callbacks read it by reference; each turn sets
  // it anew before broker->run.
  double now = monotonic();
  broker = std::make_unique<fleet::Broker>(
      connection.address, connection.credentials, connection.client_id, true, say,
      [&] {
        // Streams with messages in flight go back to their confirmed position, so what may have
        // been lost with the old connection is sent again.
        shipper.reconnected(now);
        if (!broker->subscribe(shipper.ack_filter())) say("cannot subscribe to acknowledgements");
      },
      [&](fleet::Incoming&& message) {
        shipper.acknowledged(message.topic, message.payload, now);
      });

  // Far enough in the past that the first turn looks at once, even soon after boot when the
  // monotonic clock is still small.
  double looked_at = -1e9;
  ship::MetricsFile metrics_file(metrics_path);
  while (!fleet::stop_requested()) {
    now = monotonic();
    if (all && now - looked_at >= look_for_instances_every) {
      looked_at = now;
      for (const std::string& name : instances_under(root)) {
        // A stream already known keeps its state, and one whose folder has gone is not dropped.
        if (!shipper.has(name)) shipper.add(name, in_folder(root, name));
      }
    }
    broker->run(turn_ms, now);
    // Read again, since the network may have taken up to turn_ms and batch and resend times are
    // measured against it.
    now = monotonic();
    // Sending comes after broker->run, so acknowledgements handled there have already made room in
    // the windows.
    if (broker->connected()) shipper.send(now);
    // Without `all` this writes at most once a second, and only the positions that changed.
    shipper.keep_positions(now, false);
    metrics_file.update(shipper, settings.host, now);
    // Several requests since the last turn are answered with one line.
    if (fleet::take_status_requests() > 0) {
      const ship::Counts& counts = shipper.counts();
      say(std::to_string(shipper.streams()) + " streams, " + std::to_string(counts.bytes_sent) +
          " bytes sent in " + std::to_string(counts.messages) + " messages (" +
          std::to_string(counts.wire_bytes) + " on the wire), " + std::to_string(counts.confirmed) +
          " confirmed, " + std::to_string(shipper.in_flight()) + " in flight, " +
          std::to_string(counts.resends) + " resends, " + std::to_string(counts.gaps) +
          " gaps; broker " + broker->where() +
          (broker->connected() ? " connected" : " not connected"));
    }
  }
  // Every position confirmed so far stays confirmed; what is in flight is sent again next time.
  shipper.keep_positions(monotonic(), true);
  // Final, so the file ends with the figures at the stop even if the last write was a moment ago.
  metrics_file.update(shipper, settings.host, monotonic(), true);
  // Closed last: the positions have been written by now, so they do not depend on how the
  // connection ends.
  broker->close(500);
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
