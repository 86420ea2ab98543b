#include "options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>

namespace taplog {

Parsed parse_command_line(int argc, const char* const* argv, Micros now) {
  Parsed parsed;
  Options& o = parsed.options;
  std::string since;
  std::string until;
  std::string lines;

  CLI::App app{"Writes the stream kept in a tapline-writer folder to standard output.",
               "tapline-log"};
  app.add_option("-S,--since", since, "only bytes that arrived at or after TIME");
  app.add_option("-U,--until", until, "only bytes that arrived before TIME");
  app.add_flag("-t,--timestamps", o.timestamps, "begin each line with its first byte's time");
  app.add_flag("--utc", o.utc, "times in UTC rather than local time");
  app.add_flag("-f,--follow", o.follow, "go on writing bytes as they arrive");
  app.add_option("-n,--lines", lines, "only the last N lines (with --follow, 10 by default)");
  app.add_flag("--foreign", o.foreign,
               "also read files named like the writer's that it did not make (in name order)");
  app.add_option("FOLDER", o.source, "the log folder, or the name of a tapline@NAME service")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.action = Parsed::Action::help;
    parsed.message = app.help();
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.message = error.what();
    return parsed;
  }

  auto refuse = [&](const std::string& option, const std::string& value, const char* want) {
    parsed.message = option + " \"" + value + "\": " + want;
    return parsed;
  };
  for (auto [option, text, into] :
       {std::tuple{"--since", &since, &o.since}, std::tuple{"--until", &until, &o.until}}) {
    if (app.count(option) == 0) continue;
    const TimeRead read = read_time(*text, now);
    if (read.problem == TimeProblem::unreadable) {
      return refuse(option, *text,
                    "not a time (give e.g. \"2026-12-15 03:00\", \"yesterday\", \"-15min\" or "
                    "\"@1797300000\")");
    }
    if (read.problem == TimeProblem::out_of_range) {
      return refuse(option, *text,
                    "out of range (give a time from 1970-01-01 00:00:00 to 9999-12-30 23:59:59 "
                    "UTC)");
    }
    *into = read.time;
  }
  if (o.since && o.until && *o.since > *o.until) {
    parsed.message =
        "--since \"" + since + "\" is after --until \"" + until + "\": no time is in that window";
    return parsed;
  }
  if (app.count("--lines") > 0) {
    std::uint64_t count = 0;
    const char* end = lines.data() + lines.size();
    const auto [stop, error] = std::from_chars(lines.data(), end, count);
    if (lines.empty() || error != std::errc() || stop != end) {
      return refuse("--lines", lines, "give how many lines, 0 or more");
    }
    o.lines = count;
  } else if (o.follow && !o.since) {
    o.lines = 10;  // as tail -f and journalctl -f start
  }
  parsed.action = Parsed::Action::run;
  return parsed;
}

std::string folder_of(const std::string& source, bool is_folder) {
  if (is_folder || source.find('/') != std::string::npos || source == "." || source == "..") {
    return source;
  }
  return "/var/log/tapline/" + source;
}

}  // namespace taplog
