// tapline and the device itself: whoever may open it may share it, with nothing to write
// anywhere else; the serial-lock convention with other programs, both ways; and the driver's
// low-latency mode.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/tty_flags.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "sim_fixtures.hpp"
#include "temp_dir.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using e2e::Session;
using e2e::Tap;
using tapsim::Fault;
using tapsim::Target;

constexpr std::size_t plenty = std::size_t{1} << 20;

// Ends the tapline by SIGTERM, which writes out everything it took first.
testing::AssertionResult stop(Tap& tap) {
  tap.process().signal(SIGTERM);
  const std::optional<int> status = tap.process().wait_for(10s);
  if (!status) return testing::AssertionFailure() << "tapline did not end on SIGTERM";
  if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGTERM) {
    return testing::AssertionFailure()
           << "wait status " << *status << "; stderr " << tap.process().stderr_text();
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult refused(Tap& tap) {
  const std::optional<int> status = tap.process().wait_for(10s);
  if (!status) return testing::AssertionFailure() << "it kept running";
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 255) {
    return testing::AssertionFailure() << "wait status " << *status;
  }
  return testing::AssertionSuccess();
}

std::string taken_port_text(const std::string& path, const std::string& device, int port) {
  struct stat line {};
  if (stat(device.c_str(), &line) == -1) return "(device gone)";
  return "ERROR Port " + std::to_string(port) + " on " + path + " (device " +
         std::to_string(major(line.st_rdev)) + ":" + std::to_string(minor(line.st_rdev)) +
         ") is already drained by another tapline\n";
}

// Makes link lead to target in one step, as udev re-points /dev/serial/by-id/ names.
void point(const std::string& link, const std::string& target) {
  const std::string draft = link + ".new";
  std::filesystem::remove(draft);
  std::filesystem::create_symlink(target, draft);
  std::filesystem::rename(draft, link);
}

// The device opened as a terminal program opens it.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& device)
      : fd_(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() { release(); }

  bool is_open() const { return fd_ != -1; }
  // flock(2) without waiting, as terminal programs ask: LOCK_EX, or LOCK_SH.
  bool lock(int how) const { return flock(fd_, how | LOCK_NB) == 0; }
  void unlock() const { flock(fd_, LOCK_UN); }
  void release() {
    if (fd_ != -1) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// --- An ordinary user of dialout, with nowhere to write --------------------------------------

// No account is needed for these: setpriv takes the numbers as they are.
constexpr int user_id = 4242;
constexpr int user_group = 4242;

// Runs the program (its last arguments) in a mount namespace of its own where /run/lock is
// read-only, as the user above, in the dialout group alone. It exits 125 if that cannot be set
// up, with mount's or the check's reason on standard error.
std::vector<std::string> as_dialout_user(gid_t dialout) {
  const std::string script =
      "mount --bind -o ro /run/lock /run/lock || exit 125\n"
      "if touch /run/lock/tapline-probe 2>/dev/null; then\n"
      "  rm -f /run/lock/tapline-probe\n"
      "  echo 'as-dialout-user: /run/lock is still writable' >&2; exit 125\n"
      "fi\n"
      "exec setpriv --reuid=" +
      std::to_string(user_id) + " --regid=" + std::to_string(user_group) +
      " --groups=" + std::to_string(dialout) + " --inh-caps=-all -- \"$@\"\n";
  std::vector<std::string> command{"/usr/bin/unshare", "--mount", "--propagation", "private"};
  command.insert(command.end(), {"--", "/bin/sh", "-c", script, "as-dialout-user"});
  return command;
}

// A line of /proc/PID/status, such as "Uid:", without its name.
std::string process_status(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return line.substr(field.size());
  }
  return "(none)";
}

// Whether /run/lock is mounted read-only where the process runs.
bool run_lock_read_only_for(pid_t pid) {
  std::ifstream mounts("/proc/" + std::to_string(pid) + "/mountinfo");
  bool read_only = false;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string numbers;
    std::string root;
    std::string mount_point;
    std::string options;
    fields >> id >> parent >> numbers >> root >> mount_point >> options;
    // The last mount on the path is the one in force.
    if (mount_point == "/run/lock") read_only = options.starts_with("ro");
  }
  return read_only;
}

TEST(DialoutUser, TwoTaplinesShareALineWithRunLockReadOnly) {
  // Never passes by not running: a machine where this cannot be tried fails it, saying why.
  ASSERT_EQ(geteuid(), 0U) << "this test must run as root: it sets up a mount namespace and "
                              "drops to an ordinary user itself";
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr) << "this machine has no dialout group";
  const gid_t dialout_gid = dialout->gr_gid;
  const testsupport::Finished probe =
      testsupport::run({"/usr/bin/unshare", "--mount", "/bin/true"});
  ASSERT_TRUE(probe.exited() && probe.exit_code() == 0)
      << "unshare --mount is refused here (a container without CAP_SYS_ADMIN?): " << probe.err;

  tapsim::Options options;
  options.buffer_limit = plenty;  // paced at the rate tapline sets
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(200000, 81));
  session.controller().feed(1, e2e::random_bytes(200000, 82));

  // As udev sets up a serial adapter: group dialout, read and write for the group only. The
  // link and a copy of tapline where that user may reach them.
  const std::string device = session.controller().device_path();
  ASSERT_EQ(chown(device.c_str(), 0, dialout_gid), 0);
  ASSERT_EQ(chmod(device.c_str(), 0660), 0);
  const testsupport::TempDir shared;
  ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
  const std::string link = shared / "ttyUSB0";
  point(link, device);
  const std::string program = shared / "tapline";
  std::filesystem::copy_file(e2e::built_tapline(), program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);

  const std::vector<std::string> launcher = as_dialout_user(dialout_gid);
  const std::vector<std::string> rate{"115200"};
  Tap first(link, 0, rate, launcher, program);
  ASSERT_TRUE(e2e::eventually([&] { return first.output_size() > 0; }, 10s))
      << first.process().stderr_text();
  // It is the user in the namespace that runs, not root.
  EXPECT_EQ(process_status(first.process().pid(), "Uid:"), "\t4242\t4242\t4242\t4242");
  EXPECT_EQ(process_status(first.process().pid(), "Groups:"),
            "\t" + std::to_string(dialout_gid) + " ");
  EXPECT_TRUE(run_lock_read_only_for(first.process().pid()));
  const double alone = e2e::rates_over({&first}, 3s).front();

  Tap second(link, 1, rate, launcher, program);
  ASSERT_TRUE(e2e::eventually([&] { return second.output_size() > 0; }, 10s))
      << second.process().stderr_text();
  const std::vector<double> shared_rates = e2e::rates_over({&first, &second}, 4s);
  std::cout << "as a dialout user at 115200 baud: alone " << alone << " B/s; shared: port 0 "
            << shared_rates[0] << " B/s, port 1 " << shared_rates[1] << " B/s\n";
  EXPECT_GE(shared_rates[0], 0.40 * alone);
  EXPECT_GE(shared_rates[1], 0.40 * alone);
  EXPECT_GE(shared_rates[0] + shared_rates[1], 0.85 * alone);

  Tap third(link, 0, rate, launcher, program);
  ASSERT_TRUE(refused(third));
  EXPECT_EQ(third.process().stderr_text(), taken_port_text(link, device, 0));
  EXPECT_EQ(third.output_size(), 0U);

  ASSERT_TRUE(stop(first));
  ASSERT_TRUE(stop(second));
  EXPECT_TRUE(e2e::same_bytes(first.output(), session.controller().account(0).delivered));
  EXPECT_TRUE(e2e::same_bytes(second.output(), session.controller().account(1).delivered));
  EXPECT_EQ(first.process().stderr_text(), "");
  EXPECT_EQ(second.process().stderr_text(), "");
}

// --- The serial-lock convention --------------------------------------------------------------

TEST(SerialLock, HeldByAnotherProgramAtStartItEndsBeforeSendingAnything) {
  Session session(testsupport::unpaced());
  session.controller().feed(0, e2e::random_bytes(3000, 83));
  const OtherProgram terminal(session.controller().device_path());
  ASSERT_TRUE(terminal.is_open());
  ASSERT_TRUE(terminal.lock(LOCK_EX));

  Tap tap(session.link(), 0, {"9600"});  // connecting would set the line's rate
  ASSERT_TRUE(refused(tap));
  EXPECT_EQ(
      tap.process().stderr_text(),
      "ERROR " + session.link() + " is held by another program, which locked it for itself\n");
  EXPECT_EQ(e2e::requests_since(session.controller().trace(), 0), 0U);
  EXPECT_EQ(session.controller().account(0).delivered_bytes, 0U);
  EXPECT_EQ(tap.output_size(), 0U);
  const std::optional<tapsim::LineSettings> line = session.controller().line_settings();
  EXPECT_TRUE(!line || line->baud == 19200U) << "the refused tapline set the line's rate";
}

TEST(SerialLock, WhileTaplineRunsAnotherProgramCannotHaveTheDeviceToItself) {
  Session session(testsupport::unpaced(plenty));
  const Bytes stream = e2e::random_bytes(20000, 84);
  session.controller().feed(0, stream);
  Tap tap(session.link(), 0);
  ASSERT_TRUE(e2e::eventually([&] { return tap.output_size() > 0; }, 10s));

  const OtherProgram terminal(session.controller().device_path());
  ASSERT_TRUE(terminal.is_open());
  EXPECT_FALSE(terminal.lock(LOCK_EX)) << "an exclusive lock was granted while tapline ran";
  // A shared lock, another tapline's, is not hindered.
  EXPECT_TRUE(terminal.lock(LOCK_SH));
  terminal.unlock();

  ASSERT_TRUE(session.wait_drained(0, tap, 30s));
  ASSERT_TRUE(stop(tap));
  EXPECT_TRUE(e2e::same_bytes(tap.output(), stream));
  EXPECT_TRUE(terminal.lock(LOCK_EX)) << "the device stayed locked after tapline ended";
}

TEST(SerialLock, AReopenThatFindsTheDeviceHeldWaitsAndSaysSoOnce) {
  tapsim::Options options = testsupport::unpaced(plenty);
  options.schedule = {{.port = 0, .target = Target::count, .nth = 5, .fault = Fault::hangup}};
  Session session(options);
  session.controller().feed(0, e2e::random_bytes(20000, 85));
  // A link of the test's own, so that the new device is held before tapline can find it.
  const testsupport::TempDir dir;
  const std::string link = dir / "adapter";
  const std::string before_hangup = session.controller().device_path();
  point(link, before_hangup);
  Tap tap(link, 0);

  ASSERT_TRUE(
      e2e::eventually([&] { return session.controller().device_path() != before_hangup; }, 10s));
  const OtherProgram terminal(session.controller().device_path());
  ASSERT_TRUE(terminal.is_open());
  ASSERT_TRUE(terminal.lock(LOCK_EX));
  const std::size_t trace_before = session.controller().trace().size();
  point(link, session.controller().device_path());

  // Three tries to open it again, at least.
  std::this_thread::sleep_for(1600ms);
  const std::string waiting =
      "tapline: " + link + " is held by another program since the line came back; waiting\n";
  ASSERT_FALSE(tap.process().wait_for(0ms)) << tap.process().stderr_text();
  EXPECT_EQ(tap.process().stderr_text(), waiting);
  EXPECT_EQ(e2e::requests_since(session.controller().trace(), trace_before), 0U)
      << "tapline sent while another program held the device";

  terminal.unlock();
  ASSERT_TRUE(session.wait_drained(0, tap, 30s));
  ASSERT_TRUE(stop(tap));
  EXPECT_TRUE(e2e::same_bytes(tap.output(), session.controller().account(0).delivered));
  EXPECT_EQ(tap.process().stderr_text(), waiting);
}

// --- Low-latency mode ------------------------------------------------------------------------

constexpr unsigned drivers_own_flag = 0x40;  // ASYNC_SKIP_TEST: kept as it is

struct LatencyCase {
  const char* name;
  unsigned flags_before;
  const char* refuse;  // nullptr: the driver accepts
  std::string calls;   // what the driver saw, from start to end
};

void PrintTo(const LatencyCase& c, std::ostream* os) {
  *os << c.name << ": the driver " << (c.refuse != nullptr ? "refuses with " : "accepts")
      << (c.refuse != nullptr ? c.refuse : "");
}

class LowLatency : public testing::TestWithParam<LatencyCase> {};

TEST_P(LowLatency, IsAskedForOnceAndNeverTurnedOff) {
  const LatencyCase& c = GetParam();
  Session session(testsupport::unpaced());
  const Bytes stream = e2e::random_bytes(3000, 86);
  session.controller().feed(0, stream);
  const testsupport::TempDir dir;
  const std::string calls = dir / "driver-calls";
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  // The sanitizers' runtime wants to be loaded first; the preloaded library comes first here.
  std::vector<std::string> launcher{
      "/usr/bin/env", std::string("LD_PRELOAD=") + SERIAL_DRIVER_PRELOAD,
      std::string("ASAN_OPTIONS=") + (asan_options == nullptr ? "" : asan_options) +
          ":verify_asan_link_order=0",
      "TAPLINE_TEST_SERIAL_RECORD=" + calls,
      "TAPLINE_TEST_SERIAL_FLAGS=" + std::to_string(c.flags_before)};
  if (c.refuse != nullptr)
    launcher.push_back(std::string("TAPLINE_TEST_SERIAL_REFUSE=") + c.refuse);

  Tap tap(session.link(), 0, {}, launcher);
  ASSERT_TRUE(session.wait_drained(0, tap, 30s)) << tap.process().stderr_text();
  ASSERT_TRUE(stop(tap));
  EXPECT_TRUE(e2e::same_bytes(tap.output(), stream));
  EXPECT_EQ(tap.process().stderr_text(), "") << "a driver's answer is passed over silently";
  std::ifstream seen(calls);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, LowLatency,
    testing::Values(LatencyCase{"off_is_turned_on", drivers_own_flag, nullptr,
                                "get 0x40\nset 0x2040\n"},
                    LatencyCase{"on_already_is_left_alone", drivers_own_flag | ASYNC_LOW_LATENCY,
                                nullptr, "get 0x2040\n"},
                    LatencyCase{"not_permitted", 0, "EPERM", "get 0\nrefused 0x2000\n"},
                    LatencyCase{"not_supported", 0, "EINVAL", "get 0\nrefused 0x2000\n"}),
    [](const testing::TestParamInfo<LatencyCase>& info) { return std::string(info.param.name); });

}  // namespace
