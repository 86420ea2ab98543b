/*
 * Turns the simulator's command line into a Plan that holds an action, a text to print and the
 * options to run with. parse() collects numeric options as strings, lets validators reject bad
 * ones with plain messages during CLI11's parse, then checks combinations of options, and converts
 * the strings last. Validators and the final conversion share to_number() and to_whole(), so what
 * one accepts the other can read. Bad input comes back as a Plan with the error action and a
 * one-line text, not as an exception. explain() words an OptionError in the same style, with the
 * option's name in front.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tapsim::cli {
namespace {

// Reads the whole text as a finite decimal number, independent of locale. from_chars skips no
// leading space and takes no plus sign, so " 1" and "+1" give nothing.
std::optional<double> to_number(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // stop must reach the end, or "1.5x" would pass as 1.5. from_chars also reads "inf" and "nan",
  // which a minimum check alone would not keep out: infinity is above any minimum. Hence isfinite.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Reads plain decimal digits only: "-1" fails because the type is unsigned, "1e3" because reading
// stops at the e, and a value above 64 bits because from_chars reports it out of range.
std::optional<std::uint64_t> to_whole(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

// Validators with plain messages (CLI11 prefixes them with the option's name).
CLI::Validator number_at_least(double minimum, const char* what) {
  // cppcheck-suppress constParameter ; CLI11 hands validators a mutable string
  return {[minimum, what](std::string& text) -> std::string {
            const auto value = to_number(text);
            // An empty string tells CLI11 the value is accepted; any other string is the error
            // message. The lambda keeps only the pointer in what, so callers must pass text that
            // outlives the app, as the literals in parse() do.
            if (value && *value >= minimum) return "";
            return "'" + text + "' is not " + what;
          },
          ""};
}

// Both bounds are inclusive: whole_in(1, 4000000, ...) takes 1 and 4000000 and refuses 0.
CLI::Validator whole_in(std::uint64_t low, std::uint64_t high, const char* what) {
  // cppcheck-suppress constParameter ; CLI11 hands validators a mutable string
  return {[low, high, what](std::string& text) -> std::string {
            const auto value = to_whole(text);
            if (value && *value >= low && *value <= high) return "";
            return "'" + text + "' is not " + what;
          },
          ""};
}

// The kinds a --fault may name, from the fault table: all of them, or those of one medium only.
std::string fault_kinds(std::optional<Medium> only = std::nullopt) {
  std::string kinds;
  // The namespace must be spelled out: inside this function the bare name would find the function
  // itself, not the table.
  for (const FaultKind& kind : tapsim::fault_kinds()) {
    if (kind.fault == Fault::none || (only && kind.medium != *only)) continue;
    // Tests the text built so far, not the loop position, so a skipped first entry leaves no
    // leading comma.
    if (!kinds.empty()) kinds += ", ";
    kinds += kind.name;
  }
  return kinds;
}

// Splits at the last colon and fills error only when it returns nothing. "drop:0.25" becomes the
// kind "drop" and the rate 0.25; both 0 and 1 are valid rates.
std::optional<RandomFault> to_fault(const std::string& text, std::string& error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "'" + text + "' is not KIND:RATE";
    return std::nullopt;
  }
  const auto kind = fault_from_name(text.substr(0, colon));
  // The name of Fault::none is refused like an unknown one, which matches the list in the message,
  // where fault_kinds() leaves it out.
  if (!kind || *kind == Fault::none) {
    error = "unknown fault kind '" + text.substr(0, colon) + "' (kinds: " + fault_kinds() + ")";
    return std::nullopt;
  }
  const auto rate = to_number(text.substr(colon + 1));
  if (!rate || *rate < 0 || *rate > 1) {
    error = "rate '" + text.substr(colon + 1) + "' is not a number from 0 to 1";
    return std::nullopt;
  }
  return RandomFault{*kind, *rate};
}

// Flattens a message to one line: each CR or LF becomes a space, then trailing spaces go, so
// "a\nb\n" gives "a b". A CR LF pair inside the text leaves two spaces.
std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

std::string explain(const OptionError& error) {
  switch (error.option()) {
    case OptionError::Option::device:
      return "--device " + error.detail();
    case OptionError::Option::baud:
      return "--baud " + error.detail();
    case OptionError::Option::link:
      return "--link " + error.detail();
    case OptionError::Option::trace:
      return "--trace " + error.detail();
    case OptionError::Option::tcp:
      return "--tcp " + error.detail();
    case OptionError::Option::fault:
      return "--fault " + error.detail();
  }
  // Reached when option() is none of the cases above; the text then carries no option name added
  // here.
  return error.what();
}

Plan parse(int argc, const char* const* argv, const std::string& version) {
  Plan plan;
  CLI::App app{
      "Simulates the Modbus RTU controller that tapline drains: unit 1, two buffered serial\n"
      "ports, count registers 0x0306/0x0406, data registers from 0x0307/0x0407. It serves on a\n"
      "new pseudo-terminal and prints the slave device's path as the first line of output.\n"
      "With --tcp it plays a Modbus TCP gateway with the controller on its bus instead, and\n"
      "prints tcp://ADDR:PORT, the address it listens on.",
      "tapline-sim"};
  app.set_version_flag("--version", "tapline-sim " + version);
  // The two kind lists come from the fault table and follow it by themselves. The descriptions of
  // the TCP kinds are fixed text, so a new kind needs its words added here.
  app.footer(
      "Fault kinds: " + fault_kinds() +
      ".\n"
      "Serial line only: " +
      fault_kinds(Medium::serial) +
      ". Modbus TCP only: drop (the connection is reset\n"
      "instead of the reply, which is lost), silent (that connection gets no answer from then\n"
      "on, and stays open), restart (the gateway restarts: every connection closed, not\n"
      "listening for --outage MS, then listening on the same port; the controller keeps its\n"
      "bytes), gateway-path (exception 0x0A), gateway-target (exception 0x0B after\n"
      "--gateway-timeout). Over TCP the gateway checks the controller's reply on the bus: "
      "no-reply\n"
      "becomes exception 0x0B after --gateway-timeout, and bad-crc, truncated and garbage become\n"
      "exception 0x0B at once (their data lost all the same); the others reach the client as\n"
      "they are, in MBAP framing (duplicate: twice).\n"
      "Over TCP the controller is unit 1: a request for another unit gets exception 0x0B after\n"
      "--gateway-timeout, unit 0 (broadcast) no answer. SIGHUP restarts the gateway.\n"
      "Ends on SIGINT or SIGTERM (status 0) and then prints, per port, the bytes delivered in\n"
      "good replies, lost in faulted replies, dropped on overflow and still waiting on standard\n"
      "error. Bad input: one line on standard error and status 2.");

  // These defaults must themselves satisfy the checks below: CLI11 runs a check only on values
  // given on the command line, and the conversions at the end dereference the results without
  // testing them.
  std::string baud = "19200";
  std::string rate = "0";
  std::string buffer = "4096";
  std::string turnaround = "1";
  std::string seed = "1";
  std::string late = "1200";
  std::string outage = "0";
  std::string gateway_delay = "0";
  std::string gateway_timeout = "1000";
  std::vector<std::string> faults;
  bool no_pace = false;
  // A reference into plan, so what CLI11 stores through it is already in the Plan that gets
  // returned.
  Options& options = plan.options;

  app.add_option("--link", options.link,
                 "Also make PATH a symbolic link to the slave device, kept pointing at it "
                 "across hang-ups and removed on exit")
      ->type_name("PATH");
  app.add_option("--device", options.device,
                 "Serve on this serial device instead of a pseudo-terminal (8N2 at --baud)")
      ->type_name("PATH");
  app.add_option("--tcp", options.tcp,
                 "Serve Modbus TCP as a gateway would, with the controller on its bus, listening "
                 "on a loopback address only (127.0.0.1:1502, [::1]:1502; PORT 0 picks a free "
                 "one), instead of a pseudo-terminal")
      ->type_name("ADDR:PORT");
  app.add_option("--gateway-delay", gateway_delay,
                 "With --tcp: the gateway's own time for each request, besides the bus exchange "
                 "(default 0)")
      ->type_name("MS")
      ->check(number_at_least(0, "a number of milliseconds, 0 or more"));
  app.add_option("--gateway-timeout", gateway_timeout,
                 "With --tcp: how long the gateway waits on the bus for a reply before it answers "
                 "exception 0x0B (default 1000)")
      ->type_name("MS")
      ->check(whole_in(0, 3'600'000, "a number of milliseconds"));
  app.add_option("--baud", baud,
                 "Line speed for --device, or the bus's behind --tcp (default 19200)")
      ->type_name("RATE")
      ->check(whole_in(1, 4000000, "a line speed"));
  app.add_option("--port0", plan.feeds[0], "Feed port 0's buffer from FILE ('-': standard input)")
      ->type_name("FILE");
  app.add_option("--port1", plan.feeds[1], "Feed port 1's buffer from FILE ('-': standard input)")
      ->type_name("FILE");
  app.add_option("--rate", rate, "Pace each feed's arrivals (default 0: as fast as read)")
      ->type_name("BYTES_PER_S")
      ->check(number_at_least(0, "a number of bytes per second, 0 or more"));
  app.add_option("--buffer", buffer,
                 "Each port's buffer size (default 4096); bytes beyond it are dropped and counted")
      ->type_name("N")
      ->check(whole_in(1, SIZE_MAX, "a buffer size of 1 or more"));
  app.add_option("--turnaround", turnaround, "Controller turnaround before a reply (default 1)")
      ->type_name("MS")
      ->check(number_at_least(0, "a number of milliseconds, 0 or more"));
  app.add_flag("--no-pace", no_pace, "Answer at once instead of at real line timing");
  // A vector option would otherwise take several values after one name. Here each --fault takes
  // exactly one, and TakeAll gathers the repeats: "--fault drop:0.1 --fault silent:0.2" leaves two
  // entries, in that order.
  app.add_option("--fault", faults,
                 "Inject a fault into a share RATE (0 to 1) of the replies; repeatable")
      ->type_name("KIND:RATE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--seed", seed, "Seed for the fault decisions (default 1)")
      ->type_name("N")
      ->check(whole_in(0, UINT64_MAX, "a whole number, 0 or more"));
  app.add_option("--late", late,
                 "How long after its request a 'late' reply goes out (default 1200)")
      ->type_name("MS")
      ->check(whole_in(0, 3'600'000, "a number of milliseconds"));
  app.add_option("--outage", outage,
                 "How long the device stays away after a hang-up before it reappears behind "
                 "--link; with --tcp, how long a restarted gateway does not listen (default 0)")
      ->type_name("MS")
      ->check(whole_in(0, 3'600'000, "a number of milliseconds"));
  app.add_option("--trace", options.trace_path,
                 "Write one line a frame: monotonic time, direction, bytes in hex, fault applied")
      ->type_name("FILE");
  app.add_flag("--exit-when-drained", plan.exit_when_drained,
               "End once every feed has reached its end and fewer than 2 bytes wait per port "
               "(a lone byte is never read by tapline)");

  try {
    // Help and version requests also arrive as exceptions. Both types derive from ParseError, so
    // their handlers must stand before it, or --help would end as an error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    plan.action = Plan::Action::help;
    plan.text = app.help();
    return plan;
  } catch (const CLI::CallForVersion& version_call) {
    plan.action = Plan::Action::version;
    plan.text = std::string(version_call.what()) + "\n";
    return plan;
  } catch (const CLI::ParseError& error) {
    plan.action = Plan::Action::error;
    plan.text = one_line(error.what());
    return plan;
  }

  // Sets the error on the shared plan and returns a copy of it, so a check can leave parse() in
  // one statement. The first check that fails decides the message.
  const auto fail = [&plan](std::string text) {
    plan.action = Plan::Action::error;
    plan.text = std::move(text);
    return plan;
  };
  for (const std::string& text : faults) {
    std::string error;
    const auto fault = to_fault(text, error);
    if (!fault) return fail("--fault: " + error);
    options.random_faults.push_back(*fault);
  }
  if (plan.feeds[0] == "-" && plan.feeds[1] == "-") {
    return fail("--port0 and --port1: standard input can feed only one port");
  }
  if (!options.device.empty() && !options.link.empty()) {
    return fail("--link needs a pseudo-terminal; it cannot go with --device");
  }
  // An empty value leaves options.tcp looking as if --tcp had not been given, so only the count
  // can tell the two apart. The later checks rely on this and test just for an empty string.
  if (app.count("--tcp") > 0 && options.tcp.empty()) {
    return fail("--tcp '': give ADDR:PORT, such as 127.0.0.1:1502 or [::1]:1502");
  }
  if (!options.tcp.empty() && !options.device.empty()) {
    return fail("--tcp serves no serial line; it cannot go with --device");
  }
  if (!options.tcp.empty() && !options.link.empty()) {
    return fail("--link needs a pseudo-terminal; it cannot go with --tcp");
  }
  // Both strings hold defaults even when the options are absent, so their use has to be counted.
  // If both were given, the message names --gateway-delay.
  if (options.tcp.empty() &&
      (app.count("--gateway-delay") > 0 || app.count("--gateway-timeout") > 0)) {
    return fail(
        std::string(app.count("--gateway-delay") > 0 ? "--gateway-delay" : "--gateway-timeout") +
        " is for the gateway; it needs --tcp");
  }
  // Every dereference from here on relies on the string being a default or having passed its
  // check. The ranges also make the casts fit: at most 4000000 for the int, SIZE_MAX for the
  // buffer. Plans returned earlier lack these values, so a caller must look at action before using
  // options.
  options.device_baud = static_cast<int>(*to_whole(baud));
  plan.rate = *to_number(rate);
  options.buffer_limit = static_cast<std::size_t>(*to_whole(buffer));
  options.turnaround_ms = *to_number(turnaround);
  options.pace = !no_pace;
  options.seed = *to_whole(seed);
  options.late_delay = std::chrono::milliseconds(*to_whole(late));
  options.hangup_outage = std::chrono::milliseconds(*to_whole(outage));
  options.gateway_delay_ms = *to_number(gateway_delay);
  options.gateway_timeout = std::chrono::milliseconds(*to_whole(gateway_timeout));
  options.keep_trace = false;
  options.keep_delivered = false;
  return plan;
}

}  // namespace tapsim::cli
