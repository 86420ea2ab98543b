// TAPLINE_METRICS: the figures in a file for node_exporter's textfile collector, which promtool
// accepts whenever it is read, which follows the stream and the line's faults, which is replaced
// whole, and whose trouble never stops tapline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "sim_fixtures.hpp"

namespace {

using testsupport::files_in;

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using e2e::Sink;
using tapsim::Fault;
using tapsim::Target;
using testsupport::unpaced;

constexpr const char* variable = "TAPLINE_METRICS";

// TAPLINE_METRICS for the taplines the test starts, which inherit the test's environment.
class MetricsPath {
 public:
  explicit MetricsPath(const std::string& path) { setenv(variable, path.c_str(), 1); }
  MetricsPath(const MetricsPath&) = delete;
  MetricsPath& operator=(const MetricsPath&) = delete;
  ~MetricsPath() { unsetenv(variable); }
};

std::string read_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return {};
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), n);
  close(fd);
  return text;
}

// promtool's verdict on a sample of the file, lint included; empty if it accepts it.
std::string promtool_objections(const testsupport::TempDir& dir, const std::string& text) {
  if (access(PROMTOOL, X_OK) != 0) {
    return "promtool is missing (" PROMTOOL "): install Debian's prometheus package";
  }
  const std::string sample = dir.file("sample", text);
  const testsupport::Finished checked =
      testsupport::run({"/bin/sh", "-c", std::string(PROMTOOL) + " check metrics < " + sample});
  if (checked.exited() && checked.exit_code() == 0 && checked.out.empty() && checked.err.empty()) {
    return {};
  }
  return "promtool says (status " + std::to_string(checked.exit_code()) + "): " + checked.out +
         checked.err;
}

// The file's samples by series ("name{labels}" as written), and its device label.
struct Figures {
  std::map<std::string, double> series;
  std::string device;  // unescaped

  // The value of the one series of the family that carries `label` (such as reason="no_reply").
  std::optional<double> get(const std::string& name, const std::string& label = "") const {
    for (const auto& [key, value] : series) {
      if (key.starts_with(name + "{") && key.find(label) != std::string::npos) return value;
    }
    return std::nullopt;
  }
  double at(const std::string& name, const std::string& label = "") const {
    const auto value = get(name, label);
    EXPECT_TRUE(value) << name << " " << label << " is missing";
    return value.value_or(-1);
  }
};

const std::vector<std::string> every_family{"tapline_bytes_written_total",
                                            "tapline_passes_total",
                                            "tapline_failed_reads_total",
                                            "tapline_line_reopens_total",
                                            "tapline_controller_answering",
                                            "tapline_output_blocked_seconds_total",
                                            "tapline_last_good_reply_timestamp_seconds"};

std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 'n' ? '\n' : next;
  }
  return out;
}

// The whole file read back; nothing if it is not the whole of one: every family's HELP and TYPE
// (the last good reply may be missing), one sample each (two failed reads), the last line ended.
std::optional<Figures> parse(const std::string& text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  Figures figures;
  std::set<std::string> helped;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("# HELP ")) {
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.starts_with("# TYPE ")) continue;
    const std::size_t blank = line.rfind(' ');
    const std::size_t open = line.find('{');
    if (blank == std::string::npos || open == std::string::npos) return std::nullopt;
    const std::string name = line.substr(0, open);
    if (!helped.contains(name)) return std::nullopt;  // a sample before its family's HELP
    char* parsed_to = nullptr;
    const double value = std::strtod(line.c_str() + blank + 1, &parsed_to);
    if (parsed_to != line.c_str() + line.size()) return std::nullopt;
    figures.series[line.substr(0, blank)] = value;
    const std::string device_label = "{device=\"";
    const std::size_t device_end = line.find("\",port=\"", open);
    if (line.compare(open, device_label.size(), device_label) != 0 ||
        device_end == std::string::npos) {
      return std::nullopt;
    }
    figures.device =
        unescape(line.substr(open + device_label.size(), device_end - open - device_label.size()));
  }
  const bool answered = figures.get("tapline_last_good_reply_timestamp_seconds").has_value();
  if (helped.size() != every_family.size() - (answered ? 0 : 1) ||
      figures.series.size() != helped.size() + 1) {
    return std::nullopt;
  }
  return figures;
}

double unix_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The device's path has every character a label value must escape, and it is the label as given.
TEST(Metrics, FollowTheStreamToItsLastByteAndPromtoolAcceptsEverySample) {
  tapsim::Options options;  // paced, so that the file is sampled while bytes flow
  options.buffer_limit = std::size_t{1} << 20;
  Session session(options);
  const Bytes stream = e2e::random_bytes(12000, 161);
  session.controller().feed(0, stream);
  const testsupport::TempDir dir;
  const std::string device = dir / "line \"A\" \\ back\nslash";
  ASSERT_EQ(symlink(session.link().c_str(), device.c_str()), 0);
  const std::string path = dir / "tapline.prom";
  const MetricsPath metrics(path);
  const double started = unix_now();
  e2e::Tap tap(device, 0, {"115200"});
  ASSERT_TRUE(e2e::eventually([&] { return !read_text(path).empty(); }, 2s))
      << "no metrics file within 2 s of the start";

  std::string last;
  Figures previous;
  int samples = 0;
  const auto check_sample = [&](const std::string& text, std::size_t output_now) {
    ++samples;
    EXPECT_EQ(promtool_objections(dir, text), "") << text;
    const std::optional<Figures> figures = parse(text);
    ASSERT_TRUE(figures) << "not a whole metrics file:\n" << text;
    EXPECT_EQ(figures->device, device);
    EXPECT_LE(figures->at("tapline_bytes_written_total"), static_cast<double>(output_now));
    for (const auto& [key, value] : previous.series) {
      const auto now = figures->series.find(key);
      ASSERT_NE(now, figures->series.end()) << key << " went away";
      if (!key.starts_with("tapline_controller_answering")) {
        EXPECT_GE(now->second, value) << key << " went down";
      }
    }
    if (const auto last_good = figures->get("tapline_last_good_reply_timestamp_seconds")) {
      EXPECT_GE(*last_good, started - 0.01);
      EXPECT_LE(*last_good, unix_now() + 0.01);
    }
    previous = *figures;
  };
  while (!session.wait_drained(0, tap, 100ms)) {
    ASSERT_TRUE(tap.process().wait_for(0ms) == std::nullopt) << tap.process().stderr_text();
    const std::size_t output_now = tap.output_size();
    const std::string text = read_text(path);
    if (text != last) check_sample(text, output_now);
    last = text;
  }
  EXPECT_GE(samples, 2) << "the file was not rewritten while the bytes flowed";

  ASSERT_TRUE(e2e::same_bytes(tap.output(), stream));
  std::optional<Figures> drained;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        drained = parse(read_text(path));
        return drained && drained->at("tapline_bytes_written_total") == stream.size();
      },
      3s))
      << read_text(path);
  check_sample(read_text(path), stream.size());
  EXPECT_GE(drained->at("tapline_passes_total"), static_cast<double>(stream.size()) / 128);
  EXPECT_EQ(drained->at("tapline_failed_reads_total", "reason=\"no_reply\""), 0);
  EXPECT_EQ(drained->at("tapline_failed_reads_total", "reason=\"bad_reply\""), 0);
  EXPECT_EQ(drained->at("tapline_line_reopens_total"), 0);
  EXPECT_EQ(drained->at("tapline_controller_answering"), 1);
  EXPECT_GE(drained->at("tapline_output_blocked_seconds_total"), 0);
  EXPECT_EQ(tap.process().stderr_text(), "");
}

// Faults scheduled on count reads, which cost no data: the file counts each one.
struct FaultCase {
  const char* name;
  Fault fault;
  int no_reply;
  int bad_reply;
  int reopens;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name << ": " << c.no_reply << " no reply, " << c.bad_reply << " bad reply, " << c.reopens
      << " re-opened";
}

class MetricsOfALineInTrouble : public testing::TestWithParam<FaultCase> {};

TEST_P(MetricsOfALineInTrouble, CountEachFault) {
  const FaultCase& c = GetParam();
  tapsim::Options options = unpaced(std::size_t{1} << 16);
  for (const unsigned nth : {3U, 9U}) {
    options.schedule.push_back({.port = 0, .target = Target::count, .nth = nth, .fault = c.fault});
  }
  Session session(options);
  const Bytes stream = e2e::random_bytes(4096, 162);
  session.controller().feed(0, stream);
  const testsupport::TempDir dir;
  const std::string path = dir / "tapline.prom";
  const MetricsPath metrics(path);
  session.start_tapline(0);

  ASSERT_TRUE(session.wait_settled(0, 15s));
  ASSERT_TRUE(e2e::same_bytes(session.output(), stream));
  std::optional<Figures> figures;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        figures = parse(read_text(path));
        return figures && figures->at("tapline_bytes_written_total") == stream.size();
      },
      3s))
      << read_text(path);
  EXPECT_EQ(figures->at("tapline_failed_reads_total", "reason=\"no_reply\""), c.no_reply);
  EXPECT_EQ(figures->at("tapline_failed_reads_total", "reason=\"bad_reply\""), c.bad_reply);
  EXPECT_EQ(figures->at("tapline_line_reopens_total"), c.reopens);
  EXPECT_EQ(figures->at("tapline_line_reopens_total"), session.controller().hangups());
  EXPECT_EQ(figures->at("tapline_controller_answering"), 1);
  EXPECT_NEAR(figures->at("tapline_last_good_reply_timestamp_seconds"), unix_now(), 3);
}

INSTANTIATE_TEST_SUITE_P(Faults, MetricsOfALineInTrouble,
                         testing::Values(FaultCase{"no_reply", Fault::no_reply, 2, 0, 0},
                                         FaultCase{"bad_crc", Fault::bad_crc, 0, 2, 0},
                                         FaultCase{"exception", Fault::exception, 0, 2, 0},
                                         FaultCase{"hangup", Fault::hangup, 0, 0, 2}),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// A controller that never answered: no last good reply at all, rather than a made-up one.
TEST(Metrics, ADeadControllerHasNoLastGoodReply) {
  tapsim::Options options = unpaced();
  options.random_faults = {{Fault::no_reply, 1.0}};
  Session session(options);
  const testsupport::TempDir dir;
  const std::string path = dir / "tapline.prom";
  const MetricsPath metrics(path);
  session.start_tapline(0);

  std::optional<Figures> figures;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        figures = parse(read_text(path));
        return figures && figures->at("tapline_passes_total") >= 2;
      },
      8s, 50ms))
      << read_text(path);
  EXPECT_EQ(promtool_objections(dir, read_text(path)), "");
  // Every pass is a count read that timed out, and the file is written between passes.
  EXPECT_EQ(figures->at("tapline_failed_reads_total", "reason=\"no_reply\""),
            figures->at("tapline_passes_total"));
  EXPECT_FALSE(figures->get("tapline_last_good_reply_timestamp_seconds"));
  EXPECT_EQ(figures->at("tapline_controller_answering"), 0);
}

// A stop writes the figures as they are at the end, not as they were at the last update, and
// leaves nothing else behind.
TEST(Metrics, AStopWritesTheLastFigures) {
  tapsim::Options options;  // paced: bytes are still flowing when the stop comes
  options.buffer_limit = std::size_t{1} << 20;
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(60000, 163));
  const testsupport::TempDir dir;
  const std::string path = dir / "tapline.prom";
  const MetricsPath metrics(path);
  session.start_tapline(0, Sink::file, {"115200"});

  ASSERT_TRUE(e2e::eventually([&] { return session.output_size() > 0; }, 5s));
  // Just after an update, so that the next one is a second away: the stop comes before it.
  struct stat before {};
  ASSERT_TRUE(e2e::eventually([&] { return stat(path.c_str(), &before) == 0; }, 2s));
  struct stat now {};
  ASSERT_TRUE(e2e::eventually(
      [&] { return stat(path.c_str(), &now) == 0 && now.st_ino != before.st_ino; }, 3s));
  std::this_thread::sleep_for(400ms);
  session.tapline().signal(SIGTERM);
  const std::optional<int> status = session.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);

  const std::optional<Figures> figures = parse(read_text(path));
  ASSERT_TRUE(figures) << read_text(path);
  EXPECT_GT(session.output_size(), 0U);
  EXPECT_EQ(figures->at("tapline_bytes_written_total"), session.output_size());
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"tapline.prom"});
}

// Read as fast as possible while tapline rewrites the file: every read is a whole file, and the
// file is replaced (a new inode each time) rather than written over.
TEST(Metrics, TheFileIsNeverSeenHalfWritten) {
  Session session(unpaced());
  session.controller().feed(0, e2e::random_bytes(4000, 164));
  const testsupport::TempDir dir;
  const std::string path = dir / "tapline.prom";
  const MetricsPath metrics(path);
  session.start_tapline(0);
  ASSERT_TRUE(e2e::eventually([&] { return !read_text(path).empty(); }, 2s));

  // A freed inode number may come back at the next update: count changes, not numbers.
  ino_t current = 0;
  int replaced = -1;  // the first read finds the file there
  int reads = 0;
  int torn = 0;
  std::string example;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1) << "the file was missing for a moment";
    struct stat file {};
    fstat(fd, &file);
    if (file.st_ino != current) ++replaced;
    current = file.st_ino;
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), n);
    close(fd);
    ++reads;
    if (!parse(text)) {
      ++torn;
      example = text;
    }
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, for example:\n" << example;
  EXPECT_GE(replaced, 3) << "rewritten in place, or not every second";
  session.tapline().signal(SIGINT);
  ASSERT_TRUE(session.wait_exit(5s));
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"tapline.prom"});
}

// A path that cannot be written: said once, tried again at every update, and the stream is whole.
TEST(Metrics, AnUnwritablePathIsSaidOnceAndTriedAgain) {
  Session session(tapsim::Options{});
  const Bytes stream = e2e::random_bytes(3000, 165);
  session.controller().feed(0, stream);
  const testsupport::TempDir dir;
  const std::string folder = dir / "not-yet";
  const std::string path = folder + "/tapline.prom";
  const MetricsPath metrics(path);
  session.start_tapline(0, Sink::file, {"115200"});

  ASSERT_TRUE(session.wait_drained(0, 10s));
  std::this_thread::sleep_for(2500ms);  // a few more updates that fail
  EXPECT_TRUE(session.running());
  EXPECT_TRUE(e2e::same_bytes(session.output(), stream));
  EXPECT_EQ(session.tapline().stderr_text(), "tapline: cannot write metrics file " + path +
                                                 ": No such file or directory; trying again\n");

  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto figures = parse(read_text(path));
        return figures && figures->at("tapline_bytes_written_total") == stream.size();
      },
      3s));
  EXPECT_EQ(files_in(folder), std::vector<std::string>{"tapline.prom"});
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"not-yet"});
  struct stat file {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644U) << "the collector runs as another user";
}

}  // namespace
