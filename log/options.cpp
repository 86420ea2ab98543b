/*
 * Turns the command line into Options, or into one message that refuses it. CLI11 splits the
 * arguments, while times, the line count and the output format leave it as text and are read here,
 * so that a bad value is refused in this code's own words. The checks run in order and the first
 * to fail ends the reading. Apart from that, folder_of maps a source to a path from its text and
 * the flag it is given, without looking at the disk.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>

namespace taplog {

// The result starts as a refusal, so an early return needs only a message; a call for help and the
// very end set another action.
Parsed parse_command_line(int argc, const char* const* argv, Micros now) {
  Parsed parsed;
  Options& o = parsed.options;
  std::string since;
  std::string until;
  std::string lines;

  std::string output = "short";

  CLI::App app{
      "Writes the stream kept in tapline-writer folders to standard output, several "
      "merged by arrival time.",
      "tapline-log"};
  app.add_option("-S,--since", since, "only bytes that arrived at or after TIME");
  app.add_option("-U,--until", until, "only bytes that arrived before TIME");
  app.add_flag("-t,--timestamps", o.timestamps,
               "begin each line with its first byte's time (and its source's name)");
  app.add_flag("--utc", o.utc, "times in UTC rather than local time");
  app.add_flag("-f,--follow", o.follow, "go on writing bytes as they arrive");
  app.add_option("-n,--lines", lines, "only the last N lines (with --follow, 10 by default)");
  app.add_flag("--foreign", o.foreign,
               "also read files named like the writer's that it did not make (in name order)");
  app.add_option("-g,--grep", o.grep, "only the lines that match PATTERN (PCRE2)");
  app.add_flag("-i,--ignore-case", o.ignore_case, "--grep ignores case");
  app.add_flag("--all", o.all, "every instance under the root");
  app.add_option("--root", o.root, "where the instances' folders are (/var/log/tapline)");
  app.add_flag("--list", o.list, "a row per source: times, sizes, parts, writer");
  app.add_option("-o,--output", output, "short (the bytes) or json (a record per line)");
  // The sources are what is left: taken as an option's list, "[ab]" would lose its brackets.
  app.allow_extras();
  app.footer("SOURCE...: log folders, names of tapline@NAME services, or globs over the names");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError: caught after it, --help would come out as a refusal.
    parsed.action = Parsed::Action::help;
    parsed.message = app.help();
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.message = error.what();
    return parsed;
  }

  for (const std::string& extra : app.remaining()) {
    // Unknown options land among the extras too, so a leading dash is refused here. A lone "-"
    // passes as a source, and so does "./-x".
    if (extra.size() > 1 && extra.front() == '-') {
      parsed.message = "The following argument was not expected: " + extra;
      return parsed;
    }
    o.sources.push_back(extra);
  }
  auto refuse = [&](const std::string& option, const std::string& value, const char* want) {
    parsed.message = option + " \"" + value + "\": " + want;
    return parsed;
  };
  for (auto [option, text, into] :
       {std::tuple{"--since", &since, &o.since}, std::tuple{"--until", &until, &o.until}}) {
    // Asked by count, not by empty text: an empty value that was given still goes to read_time.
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
  // Equal bounds pass, though the window is then empty, as --until itself is outside it.
  if (o.since && o.until && *o.since > *o.until) {
    parsed.message =
        "--since \"" + since + "\" is after --until \"" + until + "\": no time is in that window";
    return parsed;
  }
  if (o.sources.empty() && !o.all) {
    parsed.message = "give a log folder or a tapline@NAME service's name, or --all";
    return parsed;
  }
  if (!o.sources.empty() && o.all) {
    parsed.message = "--all takes no folder or name: give either";
    return parsed;
  }
  if (output != "short" && output != "json") {
    return refuse("--output", output, "give short or json");
  }
  o.json = output == "json";
  if (o.ignore_case && !o.grep) {
    parsed.message = "--ignore-case: only with --grep";
    return parsed;
  }
  // Needs o.json set above; --lines is asked by count because o.lines is filled only below.
  if (o.list && (o.follow || o.grep || app.count("--lines") > 0 || o.json || o.since || o.until)) {
    parsed.message = "--list takes none of --follow, --grep, --lines, --output, --since, --until";
    return parsed;
  }
  if (app.count("--lines") > 0) {
    std::uint64_t count = 0;
    const char* end = lines.data() + lines.size();
    const auto [stop, error] = std::from_chars(lines.data(), end, count);
    // The whole text must be the number: "10k" stops early, "-5" does not parse, and a count past
    // 64 bits gives an error.
    if (lines.empty() || error != std::errc() || stop != end) {
      return refuse("--lines", lines, "give how many lines, 0 or more");
    }
    // 0 is kept as a count, distinct from none given: no line already kept is written.
    o.lines = count;
  } else if (o.follow && !o.since) {
    o.lines = 10;  // as tail -f and journalctl -f start
  }
  parsed.action = Parsed::Action::run;
  return parsed;
}

std::string folder_of(const std::string& source, bool is_folder, const std::string& root) {
  // "." and ".." hold no slash, so they are named here. With the default root, "web" gives
  // /var/log/tapline/web, while "logs/web" stays as it is.
  if (is_folder || source.find('/') != std::string::npos || source == "." || source == "..") {
    return source;
  }
  return root + "/" + source;
}

}  // namespace taplog
