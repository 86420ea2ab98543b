// tapline's command line: the decisions as a pure function, and the built binary's exact
// output, error text and exit status.
#include "command_line.hpp"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

using tapline::DeviceKind;
using tapline::PortRegisters;
using tapline::Verdict;

// In both pairs the data starts at the register right after the count. Rows name one of the pairs
// to say which controller port the arguments must lead to.
constexpr PortRegisters port0{.count = 0x0306, .first_data = 0x0307};
constexpr PortRegisters port1{.count = 0x0406, .first_data = 0x0407};

// The arguments as typed after the program's name, an empty one as "".
template <typename Args>
std::string typed(const Args& args) {
  std::string line = "tapline";
  for (const auto& arg : args) {
    // The case tables hold their arguments as const char* or as std::string; building a
    // std::string from either lets one template serve them all.
    const std::string word(arg);
    // Without the quotes an empty argument would vanish from a failure message: {"com1", ""}
    // prints as tapline com1 "".
    line += word.empty() ? std::string(" \"\"") : " " + word;
  }
  return line;
}

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::show_usage:
      return "the usage text";
    case Verdict::bad_baud:
      return "a bad rate";
    case Verdict::bad_port:
      return "a bad port";
    case Verdict::bad_target:
      return "a bad gateway";
    case Verdict::run:
      return "a run";
  }
  // Reached only with a value outside the enumerators. Leaving default out of the switch lets the
  // compiler warn when a new verdict has no name here.
  return "?";
}

struct PlanCase {
  // Becomes the end of the test's name, so googletest wants letters, digits and underscores, and
  // no two rows of a suite alike.
  const char* name;
  std::vector<const char*> args;  // after the program name
  Verdict verdict;
  // The number read from the arguments, which is compared for refused rates too: "4800" must come
  // back as 4800 and "abc" as 0. Without a rate argument it is 19200.
  long baud;
  // Compared only when the verdict is a run, so other rows can leave it empty.
  PortRegisters registers;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.name << ": " << typed(c.args) << " is " << verdict_name(c.verdict);
}

class PlanStart : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanStart, DecidesFromArguments) {
  const PlanCase& c = GetParam();
  // The program name takes slot 0 as it does in main, so c.args[0] is argv[1], the device.
  std::vector<const char*> argv{"tapline"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const tapline::StartPlan plan = tapline::plan_start(argv);
  EXPECT_EQ(plan.verdict, c.verdict);
  // This has to come before the comparisons below: the row without arguments has no c.args[0] to
  // read.
  if (c.verdict == Verdict::show_usage) return;
  EXPECT_EQ(plan.device, c.args[0]);
  EXPECT_EQ(plan.baud, c.baud);
  if (c.verdict == Verdict::run) {
    EXPECT_EQ(plan.registers.count, c.registers.count);
    EXPECT_EQ(plan.registers.first_data, c.registers.first_data);
  }
}

// The rate is read leniently: leading blanks and a sign are taken and trailing characters dropped,
// so "  +57600" is 57600 and "19200x" is 19200. It counts only as the last of exactly three
// arguments; with a fourth, even "4800" is passed over and the default 19200 holds. The controller
// port is judged by its first character alone: "01" is port 0, while " 0" is refused for its
// blank. When several arguments are wrong, the rate is reported before the port, and the port
// before the gateway.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanStart,
    testing::Values(
        PlanCase{"none", {}, Verdict::show_usage, 0, {}},
        PlanCase{"one", {"com1"}, Verdict::show_usage, 0, {}},
        PlanCase{"port0_default_rate", {"com1", "0"}, Verdict::run, 19200, port0},
        PlanCase{"port1_115200", {"com1", "1", "115200"}, Verdict::run, 115200, port1},
        PlanCase{"each_rate_9600", {"com1", "0", "9600"}, Verdict::run, 9600, port0},
        PlanCase{"each_rate_38400", {"com1", "0", "38400"}, Verdict::run, 38400, port0},
        PlanCase{"each_rate_57600", {"com1", "1", "57600"}, Verdict::run, 57600, port1},
        PlanCase{"rate_not_accepted", {"com1", "0", "4800"}, Verdict::bad_baud, 4800, {}},
        PlanCase{"rate_not_a_number", {"com1", "0", "abc"}, Verdict::bad_baud, 0, {}},
        PlanCase{"rate_negative", {"com1", "0", " -9600"}, Verdict::bad_baud, -9600, {}},
        PlanCase{"rate_trailing_chars", {"com1", "0", "19200x"}, Verdict::run, 19200, port0},
        PlanCase{"rate_leading_space_sign", {"com1", "1", "  +57600"}, Verdict::run, 57600, port1},
        PlanCase{"extra_args_ignored", {"com1", "0", "9600", "extra"}, Verdict::run, 19200, port0},
        PlanCase{
            "extra_args_bad_rate_ignored", {"com1", "1", "4800", "x"}, Verdict::run, 19200, port1},
        PlanCase{"port_first_char_01", {"com1", "01"}, Verdict::run, 19200, port0},
        PlanCase{"port_first_char_0xyz", {"com1", "0xyz"}, Verdict::run, 19200, port0},
        PlanCase{"port_first_char_1a", {"com1", "1a"}, Verdict::run, 19200, port1},
        PlanCase{"port_2", {"com1", "2"}, Verdict::bad_port, 19200, {}},
        PlanCase{"port_empty", {"com1", ""}, Verdict::bad_port, 19200, {}},
        PlanCase{"port_space_0", {"com1", " 0"}, Verdict::bad_port, 19200, {}},
        PlanCase{"bad_rate_wins_over_bad_port", {"com1", "2", "4800"}, Verdict::bad_baud, 4800, {}},
        PlanCase{"empty_device_is_for_the_library", {"", "0"}, Verdict::run, 19200, port0},
        // A gateway target: the other arguments keep their rules, the rate included.
        PlanCase{"gateway_port1", {"tcp://gw", "1"}, Verdict::run, 19200, port1},
        PlanCase{"gateway_rate_checked", {"tcp://gw", "0", "4800"}, Verdict::bad_baud, 4800, {}},
        PlanCase{"gateway_rate_kept", {"tcp://gw", "0", "57600"}, Verdict::run, 57600, port0},
        PlanCase{"gateway_bad_port", {"tcp://gw", "2"}, Verdict::bad_port, 19200, {}},
        PlanCase{"bad_gateway", {"tcp://", "0"}, Verdict::bad_target, 19200, port0},
        PlanCase{"bad_port_wins_over_bad_gateway", {"tcp://", "x"}, Verdict::bad_port, 19200, {}},
        PlanCase{"bad_rate_wins_over_bad_gateway", {"tcp://", "0", "1"}, Verdict::bad_baud, 1, {}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// --- The check that runs before the service starts tapline ---------------------------------

struct RefusalCase {
  const char* name;
  std::vector<const char*> args;  // after the program name
  // Given by the row instead of being asked of libmodbus, so a refusal by the library can be tried
  // without making a context.
  bool context_made;              // whether the library accepted the device name
  // Counted as in argv: 1 is the device, 2 the controller port, 3 the rate. 0 stands for too few
  // arguments, where no single one is to blame.
  int argument;                   // the one refused; -1: none
  // The word the usage line has for that argument, so "port" here means the device and "instport"
  // the controller port.
  const char* argument_name;
  // The default lets a row that is not about the file system leave the kind out; such a row can
  // still be one that would start.
  tapline::DeviceKind kind = tapline::DeviceKind::not_looked_at;  // what the device name leads to
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name << ": " << typed(c.args) << " is stopped at "
      << (c.argument < 0 ? std::string("nothing") : c.argument_name);
}

// Shares its name with the type that refusal() returns, which is why the test below spells that
// type tapline::Refusal.
class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NamesWhatStartUpStopsAt) {
  const RefusalCase& c = GetParam();
  std::vector<const char*> argv{"tapline"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // The plan comes from the real plan_start(), so a row covers both functions and the order in
  // which their rules apply. The other two inputs replace what the library and the file system
  // would say.
  const tapline::Refusal refused =
      tapline::refusal(tapline::plan_start(argv), c.context_made, c.kind);
  // An empty reason is what marks arguments that would start; the number and name are not compared
  // then, though the number is printed if the test fails.
  if (c.argument < 0) {
    EXPECT_EQ(refused.why, "") << "refused argument " << refused.argument;
    return;
  }
  EXPECT_EQ(refused.argument, c.argument);
  EXPECT_EQ(refused.name, c.argument_name);
  // Any reason will do here; the exact wording is compared where the binary itself runs in check
  // mode.
  EXPECT_NE(refused.why, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{"would_start", {"com1", "1", "115200"}, true, -1, ""},
        RefusalCase{"lenient_forms_start", {"com1", "0xyz", "19200x"}, true, -1, ""},
        RefusalCase{"extra_args_ignored", {"com1", "0", "4800", "x"}, true, -1, ""},
        RefusalCase{"too_few", {"com1"}, true, 0, ""},
        RefusalCase{"rate", {"com1", "0", "9601"}, true, 3, "baudrate"},
        RefusalCase{"rate_empty", {"com1", "0", ""}, true, 3, "baudrate"},
        RefusalCase{"port", {"com1", "2"}, true, 2, "instport"},
        RefusalCase{"port_empty", {"com1", ""}, true, 2, "instport"},
        RefusalCase{"device_the_library_refuses", {"", "0"}, false, 1, "port"},
        RefusalCase{"gateway_malformed", {"tcp://gw:0", "0"}, true, 1, "port"},
        RefusalCase{"gateway_would_start", {"tcp://[::1]:1502", "1"}, true, -1, ""},
        // Start-up says the rate first, then the port, then the device: so does the check.
        RefusalCase{"rate_before_port", {"com1", "2", "4800"}, true, 3, "baudrate"},
        RefusalCase{"port_before_device", {"", "2"}, false, 2, "instport"},
        // Names that would fail at every start, for ever: a gateway address mistyped, or a
        // device that leads to something that is not one. A start's own rules come first.
        RefusalCase{"gateway_one_slash", {"tcp:/gw", "0"}, true, 1, "port"},
        RefusalCase{"gateway_capitals", {"TCP://gw:502", "1"}, true, 1, "port"},
        RefusalCase{"gateway_no_slashes", {"tcp:gw", "0"}, true, 1, "port"},
        RefusalCase{"other_scheme", {"udp://gw", "0"}, true, 1, "port"},
        RefusalCase{"mistyped_gateway_bad_port", {"tcp:/gw", "2"}, true, 2, "instport"},
        RefusalCase{"mistyped_gateway_bad_rate", {"TCP://gw", "0", "1"}, true, 3, "baudrate"},
        RefusalCase{"device_path_like_tcp", {"/dev/tcp0", "0"}, true, -1, ""},
        RefusalCase{
            "regular_file", {"/var/lib/dev", "0"}, true, 1, "port", DeviceKind::regular_file},
        RefusalCase{"folder", {"/dev/serial", "0"}, true, 1, "port", DeviceKind::folder},
        RefusalCase{"fifo", {"/run/line", "0"}, true, 1, "port", DeviceKind::other},
        RefusalCase{
            "folder_bad_port", {"/dev/serial", "x"}, true, 2, "instport", DeviceKind::folder},
        RefusalCase{
            "character_device", {"/dev/ttyS0", "0xyz", "19200x"}, true, -1, "", DeviceKind::device},
        RefusalCase{"missing_device", {"/dev/ttyUSB9", "1"}, true, -1, "", DeviceKind::missing}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The check lists the rates start-up's own message lists.
TEST(Refusal, ListsTheRatesStartUpAccepts) {
  // The rate 1 is not an accepted one, so the refusal is about the rate and has to name the
  // accepted ones.
  const std::vector<const char*> argv{"tapline", "com1", "0", "1"};
  const std::string why = tapline::refusal(tapline::plan_start(argv), true).why;
  const std::string text = tapline::bad_baud_text(1);
  const std::string heading = "Supported bauds: ";
  const std::size_t at = text.find(heading);
  // Both conditions are asserted, not just expected, because the slice below relies on them:
  // without the heading its start would lie outside the text, and without the newline it would
  // drop a digit of the last rate.
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_TRUE(text.ends_with("\n")) << text;
  // Keeps what stands between the heading and the final newline: "9600, 19200, 38400, 57600,
  // 115200". Iterator arithmetic takes a signed offset, hence the cast.
  const std::string listed(text.begin() + static_cast<std::ptrdiff_t>(at + heading.size()),
                           text.end() - 1);
  // The parentheses are part of the search, so a list with a rate more at either end does not pass
  // for this one.
  EXPECT_NE(why.find("(" + listed + ")"), std::string::npos) << why;
}

// How port is read as a gateway: the host and TCP port libmodbus is given, or a refusal.
struct TargetCase {
  const char* name;
  const char* device;
  bool is_gateway;  // false: a serial device, left to the library as it is
  bool well_formed;
  // The host without the brackets of an IPv6 address: "[::1]" is expected as "::1". Rows that are
  // refused leave this and the service empty, since neither is compared.
  const char* host;
  // The TCP port as text, "502" when the address gives none.
  const char* service;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name << ": \"" << c.device << "\" is ";
  if (!c.is_gateway) {
    *os << "a serial device";
  } else if (!c.well_formed) {
    *os << "a gateway refused";
  } else {
    *os << "host " << c.host << ", TCP port " << c.service;
  }
}

class GatewayTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(GatewayTarget, IsReadAsHostAndPort) {
  const TargetCase& c = GetParam();
  // Port 0 and the default rate are both accepted, so the device is the one argument that can
  // change the verdict.
  const std::vector<const char*> argv{"tapline", c.device, "0"};
  const tapline::StartPlan plan = tapline::plan_start(argv);
  // The device is kept as typed, scheme and brackets included, even when a gateway was read from
  // it.
  EXPECT_EQ(plan.device, c.device);
  if (!c.is_gateway) {
    EXPECT_EQ(plan.verdict, Verdict::run);
    EXPECT_FALSE(plan.gateway);
    return;
  }
  EXPECT_EQ(plan.verdict, c.well_formed ? Verdict::run : Verdict::bad_target);
  // A refused address must leave no half-read gateway behind. This is an assertion because the
  // lines below dereference the optional, which is undefined when it is empty.
  ASSERT_EQ(plan.gateway.has_value(), c.well_formed);
  if (!c.well_formed) return;
  EXPECT_EQ(plan.gateway->host, c.host);
  EXPECT_EQ(plan.gateway->service, c.service);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayTarget,
    testing::Values(
        TargetCase{"name_default_port", "tcp://gw.example", true, true, "gw.example", "502"},
        TargetCase{"ipv4_with_port", "tcp://192.0.2.7:1502", true, true, "192.0.2.7", "1502"},
        TargetCase{"ipv6_in_brackets", "tcp://[::1]:1502", true, true, "::1", "1502"},
        TargetCase{"ipv6_default_port", "tcp://[2001:db8::7]", true, true, "2001:db8::7", "502"},
        TargetCase{"ipv6_with_zone", "tcp://[fe80::1%eth0]:502", true, true, "fe80::1%eth0", "502"},
        TargetCase{"highest_port", "tcp://gw:65535", true, true, "gw", "65535"},
        TargetCase{"no_host", "tcp://", true, false, "", ""},
        TargetCase{"port_without_host", "tcp://:502", true, false, "", ""},
        TargetCase{"ipv6_without_brackets", "tcp://::1", true, false, "", ""},
        TargetCase{"ipv6_without_brackets_long", "tcp://2001:db8::7", true, false, "", ""},
        TargetCase{"unclosed_bracket", "tcp://[::1:502", true, false, "", ""},
        TargetCase{"empty_brackets", "tcp://[]:502", true, false, "", ""},
        TargetCase{"junk_after_bracket", "tcp://[::1]502", true, false, "", ""},
        TargetCase{"port_0", "tcp://gw:0", true, false, "", ""},
        TargetCase{"port_too_high", "tcp://gw:65536", true, false, "", ""},
        TargetCase{"port_empty", "tcp://gw:", true, false, "", ""},
        TargetCase{"port_not_a_number", "tcp://gw:50x", true, false, "", ""},
        TargetCase{"port_signed", "tcp://gw:+502", true, false, "", ""},
        TargetCase{"path_after_host", "tcp://gw/modbus", true, false, "", ""},
        TargetCase{"user_before_host", "tcp://me@gw", true, false, "", ""},
        TargetCase{"upper_case_is_a_path", "TCP://gw", false, false, "", ""},
        TargetCase{"one_slash_is_a_path", "tcp:/gw", false, false, "", ""},
        TargetCase{"relative_path_with_colon", "./tcp://gw", false, false, "", ""}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// --- The built binary --------------------------------------------------------------------

// The usage text, byte for byte: the banner, a blank line and the three lines, nothing after.
const std::string usage_lines =
    "\n\nUsage: tapline port instport [baudrate]\nExample:\n./tapline com1 0 19200\n";

// Version, date and time are arguments, so this text can be compared whole, whatever the build.
// The two blanks in "Dec  5" are how __DATE__ pads a day below 10.
TEST(UsageText, IsTheBannerAndTheThreeLines) {
  EXPECT_EQ(
      tapline::usage_text("3.1.10", "Dec  5 2026", "10:31:56"),
      "TAPLINE compiled with libmodbus version 3.1.10 on Dec  5 2026 at 10:31:56" + usage_lines);
}

// The whole text the binary must print: its build date and time are the compiler's, so they are
// taken from `out` where they have their fixed shapes ("Dec  5 2026 at 10:31:56"); anywhere else
// a placeholder stands in, and the comparison fails on the whole text.
std::string expected_usage(const std::string& out) {
  // The version comes from the libmodbus header this test is compiled with, so the binary must be
  // built against the same one.
  const std::string head =
      std::string("TAPLINE compiled with libmodbus version ") + LIBMODBUS_VERSION_STRING + " on ";
  const std::string shape =
      "Aaa Dd dddd at dd:dd:dd";  // A upper, a lower, d digit, D digit or blank
  // starts_with() guarantees that the offset lies within the text, where substr() would otherwise
  // throw. Output that ends early gives a shorter stamp.
  std::string stamp = out.starts_with(head) ? out.substr(head.size(), shape.size()) : "";
  // A stamp of the wrong length is settled here, which keeps stamp[i] in range in the loop.
  bool fits = stamp.size() == shape.size();
  for (std::size_t i = 0; fits && i < shape.size(); ++i) {
    // The character tests of <cctype> are undefined for negative values, which a plain char can
    // have.
    const unsigned char c = stamp[i];
    // The day is matched as "Dd", so both " 5" and "15" fit. Blanks and colons have no class of
    // their own and match themselves through the last comparison.
    fits = (shape[i] == 'A' && std::isupper(c)) || (shape[i] == 'a' && std::islower(c)) ||
           (shape[i] == 'd' && std::isdigit(c)) ||
           (shape[i] == 'D' && (std::isdigit(c) || c == ' ')) || shape[i] == stamp[i];
  }
  // Nothing but the stamp is borrowed from the output. The text around it comes from this file, so
  // a line missing or added after the stamp still fails.
  return head + (fits ? stamp : "<build date> at <build time>") + usage_lines;
}

// Follows "Invalid baud: N" in a refused rate's output. That output is compared whole, so the
// order, the commas and the newline all count.
const std::string rates = "Supported bauds: 9600, 19200, 38400, 57600, 115200\n";
// The words after the colon are the C library's text for ENOENT.
const std::string missing_device = "ERROR Connection failed: No such file or directory\n";
const std::string bad_gateway =
    "Error: invalid gateway, must be tcp://HOST or tcp://HOST:PORT (an IPv6 address in "
    "brackets).\n";

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  // Rows that expect the usage text leave this empty, because that text depends on the build and
  // is put together when the test runs.
  std::string out;       // exact; the usage text when out_is_usage
  std::string err_line;  // the program's own line; the library may print lines before it
  bool out_is_usage = false;
  bool library_may_speak = false;  // a refused device name can get a library line alone
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name << ": " << typed(c.args);
}

class Binary : public testing::TestWithParam<RunCase> {};

TEST_P(Binary, PrintsAndExitsExactly) {
  const RunCase& c = GetParam();
  std::vector<std::string> argv{TAPLINE_BIN};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const testsupport::Finished done = testsupport::run(argv);

  // Asserted first, because a process ended by a signal has no exit code to compare.
  ASSERT_TRUE(done.exited()) << "killed by signal " << done.term_signal();
  // Every row is a start that cannot go on, whether the arguments are refused or the device does
  // not open, and they share one status: 255, which is what -1 becomes in the eight bits an exit
  // status keeps.
  EXPECT_EQ(done.exit_code(), 255);
  if (c.out_is_usage) {
    EXPECT_EQ(done.out, expected_usage(done.out));
  } else {
    EXPECT_EQ(done.out, c.out);
  }
  if (c.err_line.empty()) {
    // With an empty device and a bad port, libmodbus may complain about the name, but tapline's
    // own words about the context must not appear: the port is the error to report, and that goes
    // to standard output.
    if (c.library_may_speak) {
      EXPECT_EQ(done.err.find("Unable to allocate"), std::string::npos) << done.err;
    } else {
      EXPECT_EQ(done.err, "");
    }
  } else {
    const bool alone = done.err == c.err_line;
    // The newline in front makes the program's message start a line of its own, so library output
    // run together with it does not pass.
    const bool after_library_lines =
        done.err.size() > c.err_line.size() && done.err.ends_with("\n" + c.err_line);
    EXPECT_TRUE(alone || after_library_lines) << "stderr was: " << done.err;
  }
}

// Refused arguments are reported on standard output, while a device that cannot be used is
// reported on standard error. The rows that get as far as opening need no hardware: one path does
// not exist, and /dev/null opens but is not a terminal. The extra_arguments_ignored row shows that
// a rate of 4800 is passed over when a fourth argument follows, since the run gets on to the
// missing device.
INSTANTIATE_TEST_SUITE_P(
    Cases, Binary,
    testing::Values(
        RunCase{"no_arguments", {}, "", "", true}, RunCase{"one_argument", {"com1"}, "", "", true},
        RunCase{"rate_not_accepted", {"com1", "0", "4800"}, "Invalid baud: 4800\n" + rates, ""},
        RunCase{"rate_not_a_number", {"com1", "0", "abc"}, "Invalid baud: 0\n" + rates, ""},
        RunCase{"rate_empty", {"com1", "0", ""}, "Invalid baud: 0\n" + rates, ""},
        RunCase{"rate_trailing_chars_accepted",
                {"/dev/does-not-exist", "0", "19200x"},
                "",
                missing_device},
        RunCase{"extra_arguments_ignored",
                {"/dev/does-not-exist", "1", "4800", "extra"},
                "",
                missing_device},
        RunCase{"port_from_first_char", {"/dev/does-not-exist", "0xyz"}, "", missing_device},
        RunCase{"port_2", {"com1", "2"}, "Error: invalid port value, must be 0 or 1.\n", ""},
        RunCase{"port_empty", {"com1", ""}, "Error: invalid port value, must be 0 or 1.\n", ""},
        RunCase{"bad_rate_and_bad_port", {"com1", "2", "4800"}, "Invalid baud: 4800\n" + rates, ""},
        RunCase{"empty_device", {"", "0"}, "", "Unable to allocate libmodbus context\n"},
        RunCase{"empty_device_bad_port",
                {"", "7"},
                "Error: invalid port value, must be 0 or 1.\n",
                "",
                false,
                true},
        RunCase{"missing_device", {"/dev/does-not-exist", "0"}, "", missing_device},
        RunCase{"missing_device_port1_115200",
                {"/dev/does-not-exist", "1", "115200"},
                "",
                missing_device},
        RunCase{"bad_gateway", {"tcp://[::1", "0"}, bad_gateway, ""},
        RunCase{"bad_gateway_port", {"tcp://gw:70000", "1", "9600"}, bad_gateway, ""},
        RunCase{"bad_gateway_and_bad_port",
                {"tcp://", "3"},
                "Error: invalid port value, must be 0 or 1.\n",
                ""},
        RunCase{"not_a_terminal",
                {"/dev/null", "0"},
                "",
                "ERROR Connection failed: Inappropriate ioctl for device\n"}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// With TAPLINE_CHECK_ONLY the binary only decides: one line on standard error naming the
// argument, status 64; nothing on standard output; never the line itself (/dev/null would be
// refused when opened, a missing device too).
struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  // 0 when tapline would go on to start, 64 when an argument is refused.
  int status;
  std::string err_line;  // the last line, or "" for none at all
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name << ": " << typed(c.args) << ", status " << c.status;
}

class CheckOnly : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckOnly, DecidesWithoutTheLine) {
  const CheckCase& c = GetParam();
  // env sets the variable for this one child and leaves the test's own environment alone. It then
  // turns into the binary, so the status and any signal seen here are tapline's.
  std::vector<std::string> argv{"/usr/bin/env", "TAPLINE_CHECK_ONLY=1", TAPLINE_BIN};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const testsupport::Finished done = testsupport::run(argv);

  ASSERT_TRUE(done.exited()) << "killed by signal " << done.term_signal();
  EXPECT_EQ(done.exit_code(), c.status);
  // A real start prints a refused rate or port on standard output; in check mode that stream stays
  // empty and the reason goes to standard error.
  EXPECT_EQ(done.out, "");
  if (c.err_line.empty()) {
    EXPECT_EQ(done.err, "");
  } else {
    // Lines from the library may come first, as they may for an empty device name, but tapline's
    // reason must be the last line and stand alone on it.
    EXPECT_TRUE(done.err == c.err_line || done.err.ends_with("\n" + c.err_line))
        << "stderr was: " << done.err;
  }
}

// Repeats the list held in the rates constant above, in the wording of the check; a change to the
// accepted rates has to reach both.
const std::string rate_refused =
    "tapline: argument 3 (baudrate) refused: not a rate tapline accepts "
    "(9600, 19200, 38400, 57600, 115200)\n";
const std::string port_refused =
    "tapline: argument 2 (instport) refused: the controller port is 0 or 1\n";

// The first two rows pass although a real start with the same devices fails, which shows that the
// check does not open the line. The regular file is the tapline binary itself, since it must exist
// wherever these tests run. With the folder "/dev" and the rate 4800, the message is about
// argument 3: the rate is judged before the device here too.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOnly,
    testing::Values(
        CheckCase{"not_a_terminal_is_not_opened", {"/dev/null", "0"}, 0, ""},
        CheckCase{"missing_device_passes", {"/dev/does-not-exist", "1", "115200"}, 0, ""},
        CheckCase{"rate", {"/dev/null", "0", "9601"}, 64, rate_refused},
        CheckCase{"rate_not_a_number", {"/dev/null", "0", "abc"}, 64, rate_refused},
        CheckCase{"rate_empty", {"/dev/null", "1", ""}, 64, rate_refused},
        CheckCase{"port", {"/dev/null", "2"}, 64, port_refused},
        CheckCase{"port_empty", {"/dev/null", ""}, 64, port_refused},
        CheckCase{"device_empty",
                  {"", "0"},
                  64,
                  "tapline: argument 1 (port) refused: libmodbus refuses it as a device "
                  "(Unable to allocate libmodbus context)\n"},
        CheckCase{"mistyped_gateway",
                  {"tcp:/192.0.2.7", "0"},
                  64,
                  "tapline: argument 1 (port) refused: looks like a mistyped gateway address: "
                  "give tcp://HOST or tcp://HOST:PORT\n"},
        CheckCase{"regular_file",
                  {TAPLINE_BIN, "0"},
                  64,
                  "tapline: argument 1 (port) refused: a regular file, not a serial device\n"},
        CheckCase{"folder",
                  {"/dev", "1"},
                  64,
                  "tapline: argument 1 (port) refused: a folder, not a serial device\n"},
        CheckCase{"folder_with_bad_rate", {"/dev", "1", "4800"}, 64, rate_refused},
        CheckCase{
            "too_few",
            {"/dev/null"},
            64,
            "tapline: arguments refused: too few; give the device and the controller port\n"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

}  // namespace
