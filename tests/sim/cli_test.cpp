// The tapline-sim command as a process: bad input, usage, version, a run ended by a signal, and
// tapline draining a feed through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "faults.hpp"
#include "process.hpp"
#include "sim_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using tapsim::hex_bytes;
using testsupport::hex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the simulator as a child process and judges it from outside, by exit status, the two output
// streams, the files it leaves and the bytes on its line. Refused input is a table of arguments
// with part of the expected message. The running tests share one order: start the child, read the
// device name from its standard output as the sign that it is up, talk to it or start tapline on
// it, then wait for its end. Counts and trace are checked after that end.
const std::string sim = TAPLINE_SIM_BIN;

// Counts newlines, so text after the last one adds nothing: "a\nb" gives 1.
std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

using testsupport::first_line;

// `args` leaves out the program name, which the test puts in front.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // part of the one stderr line
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

class BadInput : public testing::TestWithParam<BadCase> {};

// Standard output must stay empty because a caller reads the device name there. The message has to
// be a single line that starts with the program's name. rfind with position 0 looks at the start
// alone, which makes it a prefix test.
TEST_P(BadInput, OneLineOnStderrAndStatus2) {
  const BadCase& c = GetParam();
  std::vector<std::string> argv{sim};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto result = testsupport::run(argv);
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(count_lines(result.err), 1U) << result.err;
  EXPECT_EQ(result.err.rfind("tapline-sim: ", 0), 0U) << result.err;
  EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
}

// Cases whose message comes from the system or has fixed wording give more of it, the others just
// the option's name. Some fix which complaint wins: /dev/null with baud 12345 is reported for the
// rate, though it is not a terminal either. TCP cases about other options use port 0, so they
// cannot fail on a port that happens to be taken. The addresses that are neither loopback nor
// wildcard come from the ranges reserved for documentation. The link over an existing file must be
// refused, not replace that file.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(
        BadCase{"unknown_option", {"--bogus"}, "--bogus"},
        BadCase{"stray_argument", {"extra"}, "extra"},
        BadCase{"missing_value", {"--rate"}, "--rate"},
        BadCase{"rate_not_a_number", {"--rate", "fast"}, "--rate: 'fast' is not a number"},
        BadCase{"rate_negative", {"--rate", "-5"}, "--rate"},
        BadCase{"rate_not_finite", {"--rate", "inf"}, "--rate"},
        BadCase{"buffer_zero", {"--buffer", "0"}, "--buffer"},
        BadCase{"buffer_fraction", {"--buffer", "1.5"}, "--buffer"},
        BadCase{"turnaround_bad", {"--turnaround", "1ms"}, "--turnaround"},
        BadCase{"seed_bad", {"--seed", "-1"}, "--seed"},
        BadCase{"baud_bad", {"--baud", "fast"}, "--baud"},
        BadCase{"late_bad", {"--late", "x"}, "--late"},
        BadCase{"fault_unknown_kind", {"--fault", "gremlins:0.1"}, "unknown fault kind 'gremlins'"},
        BadCase{"fault_without_rate", {"--fault", "no-reply"}, "KIND:RATE"},
        BadCase{"fault_rate_above_1", {"--fault", "bad-crc:1.5"}, "rate '1.5'"},
        BadCase{"fault_rate_not_a_number", {"--fault", "bad-crc:often"}, "rate 'often'"},
        BadCase{"feed_unreadable", {"--port0", "/nonexistent/feed"}, "/nonexistent/feed"},
        BadCase{"feed_is_a_directory", {"--port1", "/"}, "Is a directory"},
        BadCase{"stdin_twice", {"--port0", "-", "--port1", "-"}, "standard input"},
        BadCase{
            "trace_unwritable", {"--trace", "/nonexistent/trace"}, "--trace /nonexistent/trace: "},
        BadCase{"device_missing", {"--device", "/nonexistent/tty"}, "--device /nonexistent/tty: "},
        BadCase{"device_not_a_tty", {"--device", "/dev/null"}, "--device /dev/null: "},
        BadCase{"baud_unknown_to_the_host",
                {"--device", "/dev/null", "--baud", "12345"},
                "--baud 12345: not a rate the host knows"},
        BadCase{"link_with_device", {"--device", "/dev/null", "--link", "/tmp/x"}, "--link"},
        BadCase{"link_over_a_file",
                {"--link", "/etc/hostname"},
                "--link /etc/hostname: exists and is not a symbolic link"},
        // Over TCP: a loopback address in numbers and a port, nothing that serves a line.
        BadCase{"tcp_empty", {"--tcp", ""}, "--tcp '': give ADDR:PORT"},
        BadCase{"tcp_no_port", {"--tcp", "127.0.0.1"}, "--tcp 127.0.0.1: no port"},
        BadCase{"tcp_no_address", {"--tcp", ":1502"}, "--tcp :1502: no address"},
        BadCase{"tcp_any_address", {"--tcp", "0.0.0.0:1502"}, "not a loopback address"},
        BadCase{"tcp_lan_address", {"--tcp", "192.0.2.7:1502"}, "not a loopback address"},
        BadCase{"tcp_ipv6_any_address", {"--tcp", "[::]:1502"}, "not a loopback address"},
        BadCase{"tcp_ipv6_global_address", {"--tcp", "[2001:db8::1]:1502"}, "not a loopback"},
        BadCase{"tcp_host_name", {"--tcp", "localhost:1502"}, "'localhost' is not a numeric"},
        BadCase{"tcp_port_too_big", {"--tcp", "127.0.0.1:65536"}, "'65536' is not a port"},
        BadCase{"tcp_port_a_name", {"--tcp", "127.0.0.1:modbus"}, "'modbus' is not a port"},
        BadCase{"tcp_ipv6_without_brackets", {"--tcp", "::1:1502"}, "goes in brackets"},
        BadCase{"tcp_ipv6_unclosed", {"--tcp", "[::1:1502"}, "no ']'"},
        BadCase{"tcp_ipv6_no_port", {"--tcp", "[::1]"}, "--tcp [::1]: no port"},
        BadCase{"tcp_with_device",
                {"--tcp", "127.0.0.1:0", "--device", "/dev/null"},
                "--tcp serves no serial line"},
        BadCase{"tcp_with_link", {"--tcp", "127.0.0.1:0", "--link", "/tmp/x"}, "--link"},
        BadCase{"gateway_delay_without_tcp", {"--gateway-delay", "5"}, "it needs --tcp"},
        BadCase{"gateway_delay_negative",
                {"--tcp", "127.0.0.1:0", "--gateway-delay", "-1"},
                "--gateway-delay"},
        BadCase{"gateway_timeout_bad",
                {"--tcp", "127.0.0.1:0", "--gateway-timeout", "soon"},
                "--gateway-timeout"},
        BadCase{"serial_fault_over_tcp",
                {"--tcp", "127.0.0.1:0", "--fault", "hangup:0.1"},
                "--fault hangup: a serial line's fault"},
        BadCase{"gateway_fault_on_a_line", {"--fault", "drop:0.1"}, "--fault drop: a Modbus TCP"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Usage, HelpPrintsTheOptionsAndExits0) {
  const auto result = testsupport::run({sim, "--help"});
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.err, "");
  for (const char* option :
       {"Usage: tapline-sim", "--link PATH", "--device PATH", "--baud", "--port0 FILE",
        "--port1 FILE", "--rate BYTES_PER_S", "--buffer N", "--turnaround MS", "--no-pace",
        "--fault KIND:RATE", "--seed N", "--trace FILE", "--version", "hangup-after-reply",
        "--tcp ADDR:PORT", "--gateway-delay MS", "--gateway-timeout MS", "SIGHUP restarts"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
  // The kinds come from the program's own table, so adding one there without a word in the help
  // fails this test. The entry `none` is passed over and need not appear.
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    if (kind.fault == tapsim::Fault::none) continue;
    EXPECT_NE(result.out.find(kind.name), std::string::npos) << kind.name;
  }
}

TEST(BadInputOverTcp, APortInUseIsRefusedWithTheReason) {
  // The test takes the port itself, so the collision does not depend on what else runs on the
  // host.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  // The port stays 0 from the initialisation, which has the kernel pick a free one. getsockname
  // below then tells which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  // Listening matters, not just binding: on Linux two sockets that both set SO_REUSEADDR may share
  // a port as long as neither listens.
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string at = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const auto result = testsupport::run({sim, "--tcp", at});
  // Closed after the run, since the port has to stay taken while the simulator tries it.
  close(taken);
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tapline-sim: --tcp " + at + ": cannot listen: Address already in use\n");
}

TEST(Usage, VersionLine) {
  const auto result = testsupport::run({sim, "--version"});
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.out, std::string("tapline-sim ") + TAPLINE_VERSION + "\n");
}

TEST(Run, PrintsTheDeviceServesAndEndsCleanlyOnSigterm) {
  const testsupport::TempDir dir;
  const std::string feed = dir.file("feed", "ABCDE");
  const std::string link = dir / "controller";
  const std::string trace = dir / "trace";
  // The -1 leaves standard output on a pipe that the test reads. A file descriptor in its place,
  // as in the test with tapline, sends the output there.
  testsupport::Child child({sim, "--no-pace", "--link", link, "--port0", feed, "--trace", trace},
                           -1);
  // Waiting for this line comes first, because the link opened below has to exist by then.
  const std::string device = first_line(child.stdout_pipe());
  ASSERT_EQ(device.rfind("/dev/pts/", 0), 0U) << device << child.stderr_text();
  EXPECT_EQ(fs::read_symlink(link).string(), device);

  testsupport::RawLine line(link);
  // The request is repeated until the reply's data is 00 05, the five bytes of the feed, since the
  // feed may not have arrived in full when the first request is answered. A reply is 7 bytes:
  // address, function, byte count, two data bytes and two of checksum.
  ASSERT_TRUE(testsupport::eventually([&] {
    line.send(hex("01 03 03 06 00 01 64 4F"));
    return hex_bytes(line.receive(7)) == "01 03 02 00 05 78 47";
  }));
  // This read takes data out: 41 42 are "A" and "B". It is sent once, as a repeat would fetch
  // further bytes and upset the counts checked below, 2 delivered and 5 - 2 = 3 waiting.
  line.send(hex("01 03 03 07 00 01 35 8F"));
  EXPECT_EQ(hex_bytes(line.receive(7)), "01 03 02 41 42 08 25");

  child.signal(SIGTERM);
  const auto status = child.wait_for(5000ms);
  ASSERT_TRUE(status.has_value());
  // The process must have handled the signal and exited by itself. One killed by SIGTERM would
  // fail here.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string err = child.stderr_text();
  EXPECT_NE(err.find("port 0: delivered 2, faulted 0, overflow 0, waiting 3"), std::string::npos)
      << err;
  EXPECT_NE(err.find("port 1: delivered 0, faulted 0, overflow 0, waiting 0"), std::string::npos)
      << err;
  // symlink_status looks at the link itself. Following it would report nothing there once the
  // device is gone, even with the link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link is removed on exit";
  // Read after the child has ended, so what it wrote is complete. Repeated requests above do not
  // matter, since the first of them is the first line either way.
  std::ifstream in(trace);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(" req 01 03 03 06 00 01 64 4F"), std::string::npos) << first;
}

TEST(Run, SigintEndsItToo) {
  testsupport::Child child({sim}, -1);
  // The device line shows that start-up is over. A signal sent sooner could meet the default
  // action and kill the process.
  ASSERT_EQ(first_line(child.stdout_pipe()).rfind("/dev/pts/", 0), 0U);
  child.signal(SIGINT);
  const auto status = child.wait_for(5000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(child.stderr_text().find("port 0: delivered 0"), std::string::npos);
}

TEST(Run, ExitWhenDrainedWithAnEmptyStdinFeed) {
  // testsupport runs children with standard input from /dev/null: the feed ends at once.
  const auto result = testsupport::run({sim, "--port0", "-", "--exit-when-drained"}, 5000ms);
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.out.rfind("/dev/pts/", 0), 0U);
  EXPECT_NE(result.err.find("port 0: delivered 0, faulted 0, overflow 0, waiting 0"),
            std::string::npos)
      << result.err;
}

TEST(EndToEnd, TaplineDrainsTheFeedThroughTheSimulator) {
  const testsupport::TempDir dir;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of the sample feed\n";
  // Keeps the length even, as a data reply carries two bytes. The text now has 10 lines of 26
  // bytes and 30 of 27, 1070 in all, so nothing is added unless the wording or the number of lines
  // changes.
  if (text.size() % 2 != 0) text += '\n';
  const std::string feed = dir.file("feed", text);
  const std::string link = dir / "controller";
  testsupport::Child controller(
      {sim, "--no-pace", "--link", link, "--port0", feed, "--exit-when-drained"}, -1);
  // tapline is given the link, so it must not start before the simulator has announced its device.
  ASSERT_FALSE(first_line(controller.stdout_pipe()).empty()) << controller.stderr_text();

  const std::string out_path = dir / "out";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  testsupport::Child tapline({TAPLINE_BIN, link, "0", "115200"}, out);
  // The child has its own copy of the descriptor, so the test's can go at once.
  close(out);

  // The simulator's end is the signal that the feed is drained, which spares the test a guess at
  // how long that takes.
  const auto status = controller.wait_for(10000ms);
  ASSERT_TRUE(status.has_value()) << "the simulator ends once tapline has drained the feed";
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // tapline is stopped by hand and waited for before its file is read, so output it still held can
  // reach the file. The order also keeps it on the line until the simulator has finished.
  tapline.signal(SIGTERM);
  tapline.wait_for(5000ms);
  std::ifstream in(out_path, std::ios::binary);
  std::ostringstream got;
  got << in.rdbuf();
  // The output must match byte for byte, so lost, doubled or reordered data shows, as would a line
  // end changed on the way. The simulator's own count is then compared with the same length.
  EXPECT_EQ(got.str(), text);
  EXPECT_NE(controller.stderr_text().find("port 0: delivered " + std::to_string(text.size())),
            std::string::npos)
      << controller.stderr_text();
}

}  // namespace
