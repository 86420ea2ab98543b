// tapline-log over several folders written part by part, where every case must be exact: the
// merge by arrival time (equal times, a source that starts late, a clock that stepped back,
// damage in one source, windows that cut parts), the labelled forms split back into each
// source's exact bytes, --grep on lines that span parts and hold any bytes, --list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "names.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "times.hpp"

namespace {

using testsupport::Finished;
using testsupport::TempDir;
using Millis = long long;

constexpr Millis three = 1797303600000;  // 2026-12-15T03:00:00Z

std::string compress(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

// A run of a part's bytes and the time it arrived.
struct Arrived {
  Millis ms;
  std::string bytes;
};

struct Part {
  std::vector<Arrived> runs;
  bool compressed = false;
};

// A source's folder under `root`, its parts written as the writer leaves them (compressed times
// ending with their span; without, as an older writer left them, if not `spans`), named a second
// apart from 03:00:10.
void source(const TempDir& root, const std::string& name, const std::vector<Part>& parts,
            bool spans = true) {
  const std::string folder = root / name;
  mkdir(folder.c_str(), 0755);
  int serial = 0;
  std::string record;
  for (const Part& part : parts) {
    const std::string stem = "20261215T0300" + std::to_string(10 + serial++) + "Z";
    std::string data;
    std::string times;
    for (const Arrived& run : part.runs) {
      data += run.bytes;
      times += std::to_string(run.ms) + " " + std::to_string(run.bytes.size()) + "\n";
    }
    const std::string base = name + "/";
    // In the writer's record first, as the writer notes a part before it makes its files.
    record += "+" + stem + "\n";
    root.file(base + logfolder::record_name, record);
    if (part.compressed) {
      root.file(base + logfolder::compressed_name(stem), compress(data));
      logfolder::SpanBuilder span(logfolder::stem_ms(stem).value_or(0));
      span.take(times);
      root.file(base + logfolder::compressed_times_name(stem),
                compress(times) + (spans ? logfolder::span_frame(span.span()) : ""));
    } else {
      root.file(base + logfolder::plain_name(stem), data);
      root.file(base + logfolder::times_name(stem), times);
    }
  }
}

Finished log(const TempDir& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv{TAPLINE_LOG_BIN, "--root", root.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run(argv);
}

struct Record {
  std::string stamp;
  std::string label;
  std::string bytes;
};

// The -t form of several sources read back: one record an output line, "STAMP LABEL BYTES"; a
// backslash after the label says the line's newline is not the source's.
std::vector<Record> split_stamped(const std::string& out) {
  std::vector<Record> records;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? end : end - at + 1);
    at = end == std::string::npos ? out.size() : end + 1;
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    Record r{line.substr(0, first), line.substr(first + 1, second - first - 1),
             line.substr(second + 1)};
    if (r.label.ends_with('\\')) {
      r.label.pop_back();
      r.bytes.pop_back();
    }
    records.push_back(r);
  }
  return records;
}

// A JSON string's characters as the bytes they stand for (U+0000 to U+00FF, one byte each).
std::string json_bytes(const std::string& line, const std::string& key) {
  std::size_t at = line.find("\"" + key + "\":\"");
  EXPECT_NE(at, std::string::npos) << line;
  at += key.size() + 4;
  std::string bytes;
  while (line.at(at) != '"') {
    char c = line.at(at++);
    if (c == '\\') {
      c = line.at(at++);
      if (c == 'n') {
        c = '\n';
      } else if (c == 'u') {
        c = static_cast<char>(std::stoi(line.substr(at, 4), nullptr, 16));
        at += 4;
      }
    }
    bytes += c;
  }
  return bytes;
}

std::vector<Record> split_json(const std::string& out) {
  std::vector<Record> records;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    records.push_back({"", json_bytes(line, "source"), json_bytes(line, "data")});
  }
  return records;
}

// "label bytes" for each record, to compare merges at a glance.
std::vector<std::string> labelled_lines(const std::vector<Record>& records) {
  std::vector<std::string> lines(records.size());
  std::transform(records.begin(), records.end(), lines.begin(),
                 [](const Record& r) { return r.label + " " + r.bytes; });
  return lines;
}

TEST(Merge, ByArrivalTimeWithTiesInTheOrderGiven) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  TempDir root;
  source(root, "a", {{{{three, "a1\n"}, {three + 2000, "a2\n"}, {three + 4000, "a3\n"}}}});
  source(root, "b", {{{{three, "b1\n"}, {three + 3000, "b2\n"}}}});
  source(root, "late", {{{{three + 3500, "l1\n"}, {three + 9000, "l2\n"}}}});
  // Its clock stepped back 5 s before s3: s3 and s4 stay after s2, in its own order.
  source(root, "step",
         {{{{three + 1000, "s1\n"}, {three + 2500, "s2\n"}}},
          {{{three - 4000, "s3\n"}, {three + 5000, "s4\n"}}}});
  // Two parts each, cut by the window at both ends.
  source(root, "cut",
         {{{{three - 60000, "c1\n"}, {three + 1500, "c2\n"}}},
          {{{three + 2200, "c3\n"}, {three + 60000, "c4\n"}}, true}});
  const std::vector<Case> cases{
      {"equal times: the order given",
       {"a", "b"},
       {"a a1\n", "b b1\n", "a a2\n", "b b2\n", "a a3\n"}},
      {"equal times, the other order",
       {"b", "a"},
       {"b b1\n", "a a1\n", "a a2\n", "b b2\n", "a a3\n"}},
      {"a source that starts late",
       {"a", "late"},
       {"a a1\n", "a a2\n", "late l1\n", "a a3\n", "late l2\n"}},
      {"a clock stepped back",
       {"a", "step"},
       {"a a1\n", "step s1\n", "a a2\n", "step s2\n", "step s3\n", "a a3\n", "step s4\n"}},
      {"a window that cuts parts",
       {"cut", "b", "--since", "@1797303601", "--until", "@1797303602.300"},
       {"cut c2\n", "cut c3\n"}},
      {"a window across sources",
       {"a", "b", "cut", "--since", "@1797303600.001", "--until", "@1797303603.001"},
       {"cut c2\n", "a a2\n", "cut c3\n", "b b2\n"}},
      {"the last lines of the merge", {"a", "b", "-n", "2"}, {"b b2\n", "a a3\n"}},
      {"glob over the names", {"[ab]"}, {"a a1\n", "b b1\n", "a a2\n", "b b2\n", "a a3\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-t", "--utc"});
    const Finished done = log(root, args);
    EXPECT_EQ(done.exit_code(), 0) << c.what << "\n" << done.err;
    EXPECT_EQ(labelled_lines(split_stamped(done.out)), c.expected) << c.what << "\n" << done.out;
  }
  // Stamps and labels as a user reads them; without -t, the name at each change of source.
  EXPECT_EQ(log(root, {"a", "b", "-t", "--utc", "-n", "2"}).out,
            "2026-12-15T03:00:03.000+00:00 b b2\n2026-12-15T03:00:04.000+00:00 a a3\n");
  EXPECT_EQ(log(root, {"a", "b", "--since", "@1797303602"}).out,
            "-- a --\na2\n-- b --\nb2\n-- a --\na3\n");
}

TEST(Merge, DamageInOneSourceIsNamedAndTheOthersAreWritten) {
  TempDir root;
  source(root, "a", {{{{three, "a1\n"}, {three + 2000, "a2\n"}}}});
  source(root, "b", {{{{three + 1000, "b1\n"}}}, {{{three + 3000, "b2\n"}}, true}});
  // b's second part is cut short, as a crashed copy leaves it.
  const std::string damaged = root / "b/20261215T030011Z.log.zst";
  ASSERT_EQ(truncate(damaged.c_str(), 8), 0);
  const Finished done = log(root, {"a", "b", "-t"});
  EXPECT_EQ(done.exit_code(), 1);
  EXPECT_EQ(labelled_lines(split_stamped(done.out)),
            (std::vector<std::string>{"a a1\n", "b b1\n", "a a2\n"}));
  EXPECT_NE(done.err.find("20261215T030011Z.log.zst"), std::string::npos) << done.err;
  // A source that is not there at all: named, and the others still written.
  const Finished missing = log(root, {"a", "nothing-here"});
  EXPECT_EQ(missing.exit_code(), 1);
  EXPECT_EQ(missing.out, "-- a --\na1\na2\n");
  EXPECT_NE(missing.err.find("nothing-here"), std::string::npos) << missing.err;
}

// Each source's bytes, whatever they are, come back out of the labelled forms exactly: from -t
// and from json alike.
TEST(Merge, EachSourcesExactBytesComeBackOut) {
  TempDir root;
  const std::string long_line = std::string(200 * 1024, 'x') + "\n";  // written in pieces
  const std::vector<std::vector<Part>> streams{
      {{{{three, "plain line\n"}, {three + 10, "half a li"}}},
       {{{three + 20, "ne across parts\n\\ back\\slash \"quoted\"\r\n"}, {three + 30, "no end"}},
        true}},
      {{{{three + 5, std::string("nul\0byte\n", 9)}, {three + 15, "\xff\xfe not utf-8\n"}}},
       {{{three + 25, long_line}, {three + 35, "\n\n\t\n"}}}},
      {{{{three + 10, "same time as the first\n"}, {three + 10, "x"}}}},
  };
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string name(1, static_cast<char>('p' + i));
    source(root, name, streams[i]);
    for (const Part& part : streams[i]) {
      for (const Arrived& run : part.runs) expected[name] += run.bytes;
    }
  }
  for (const char* form : {"-t", "--output=json"}) {
    const Finished done = log(root, {"--all", form});
    ASSERT_EQ(done.exit_code(), 0) << form << "\n" << done.err;
    const auto records = std::string(form) == "-t" ? split_stamped(done.out) : split_json(done.out);
    std::map<std::string, std::string> got;
    for (const Record& r : records) got[r.label] += r.bytes;
    EXPECT_EQ(got, expected) << form;
    EXPECT_GT(records.size(), 12U) << form;  // the long line came in pieces
  }
}

TEST(Grep, LinesAsBytesAcrossPartsAndReads) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  TempDir root;
  // "hello world" begins in the first part and ends in the second.
  source(
      root, "a",
      {{{{three, "boot ok\nhello wo"}}},
       {{{three + 500, "rld\nnoise\n"}, {three + 1000, std::string("bin\0ary\xff\xfe tail\n", 15)}},
        true},
       {{{three + 1500, "HELLO again\nlast without newline hello"}}}});
  const std::vector<Case> cases{
      {{"-g", "hello world"}, "hello world\n"},  // across reads and parts
      {{"-g", "^hello"}, "hello world\n"},       // anchored at the line's start
      {{"-g", "hello", "-i"}, "hello world\nHELLO again\nlast without newline hello"},
      {{"--grep", "ary\\xff\\xfe"}, std::string("bin\0ary\xff\xfe tail\n", 15)},
      {{"-g", "n\\x00a"}, std::string("bin\0ary\xff\xfe tail\n", 15)},
      {{"-g", "[^\\x00-\\x7f]"}, std::string("bin\0ary\xff\xfe tail\n", 15)},
      {{"-g", "hello", "-i", "-n", "1"}, "last without newline hello"},
      {{"-g", "hello", "-i", "--until", "@1797303601"}, "hello world\n"},
      {{"-g", "nothing matches this"}, ""},
      {{"-g", "ok\\shello"}, ""},  // a match never spans lines
      {{"-g", "boot", "-t", "--utc"}, "2026-12-15T03:00:00.000+00:00 boot ok\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished done = log(root, args);
    EXPECT_EQ(done.exit_code(), 0) << c.args[1] << "\n" << done.err;
    EXPECT_EQ(done.out, c.expected) << c.args[1];
  }
  // Several sources: each matching line with its stamp and source.
  source(root, "b", {{{{three + 700, "hello from b\n"}}}});
  EXPECT_EQ(log(root, {"a", "b", "-g", "^hello", "-t", "--utc"}).out,
            "2026-12-15T03:00:00.000+00:00 a hello world\n"
            "2026-12-15T03:00:00.700+00:00 b hello from b\n");
  const Finished bad = log(root, {"a", "-g", "(unclosed"});
  EXPECT_EQ(bad.exit_code(), 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

// A line the library cannot decide within its limits is never taken for one that does not match:
// matched another way, or named with the error, and the lines after it still searched.
TEST(Grep, ALimitHitIsNoMismatch) {
  TempDir root;
  const std::string many_a(40, 'a');
  source(root, "a",
         {{{{three, "needle before\n" + many_a + "\nneedle after 1\n"}}},
          {{{three + 500, "needle after 2\n" + std::string(30000, 'a') + "\n"}}}});
  // Backtracking past any limit: the line is named, the others written, the status says so.
  const Finished blown = log(root, {"a", "-g", "needle|(a+)+b"});
  EXPECT_EQ(blown.out, "needle before\nneedle after 1\nneedle after 2\n");
  EXPECT_EQ(blown.exit_code(), 1);
  EXPECT_NE(blown.err.find("2026-12-15T03:00:00.000"), std::string::npos) << blown.err;
  EXPECT_NE(blown.err.find("limit"), std::string::npos) << blown.err;
  // Deep, not long: matched whole by the interpreter once the compiled code's stack is too small.
  const Finished deep = log(root, {"a", "-g", "^(a|b)*$", "--utc"});
  EXPECT_TRUE(deep.out == many_a + "\n" + std::string(30000, 'a') + "\n")
      << deep.out.size() << " bytes written";
  EXPECT_EQ(deep.exit_code(), 0) << deep.err;
}

// A root that is not there, or not a folder, is an error for what reads the instances under it,
// as a glob that matches none is: never an empty, successful read.
TEST(Root, NotThereOrNoFolderIsAnError) {
  TempDir root;
  root.file("a file", "not a folder\n");
  for (const std::string& bad : {root / "missing", root / "a file"}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--all"}, {"--all", "--list"}, {"a*"}}) {
      std::vector<std::string> argv{TAPLINE_LOG_BIN, "--root", bad};
      argv.insert(argv.end(), args.begin(), args.end());
      const Finished done = testsupport::run(argv);
      EXPECT_EQ(done.exit_code(), 1) << bad << " " << args.back();
      EXPECT_EQ(done.out, "") << bad << " " << args.back();
      EXPECT_NE(done.err.find(bad + ": "), std::string::npos) << done.err;
    }
  }
}

// SPAN in the largest two units that say it.
TEST(List, SpanFromSecondsToDays) {
  TempDir root;
  struct Case {
    const char* name;
    Millis span;
    const char* shown;
  };
  const std::vector<Case> cases{
      {"s", 59999, "59s"},
      {"m", 61000, "1m01s"},
      {"h", (4 * 3600 + 12 * 60 + 59) * 1000LL, "4h12m"},
      {"d", (31 * 86400 + 5 * 3600) * 1000LL, "31d05h"},
      {"back", -5000, "-"},  // the clock went back: no span to tell
  };
  for (const Case& c : cases) {
    source(root, c.name, {{{{three, "first\n"}}}, {{{three + c.span, "last\n"}}}});
  }
  const Finished done = log(root, {"--list", "--all", "--utc"});
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  for (const Case& c : cases) {
    const std::size_t row = done.out.find("\n" + std::string(c.name) + " ");
    ASSERT_NE(row, std::string::npos) << done.out;
    const std::size_t end = done.out.find('\n', row + 1);
    const std::string line = done.out.substr(row + 1, end - row - 1);
    // The field before WRITER's "-".
    const std::size_t writer = line.rfind(' ');
    const std::size_t span = line.find_last_not_of(' ', writer);
    EXPECT_EQ(line.substr(line.rfind(' ', span) + 1, span - line.rfind(' ', span)), c.shown)
        << line;
  }
}

TEST(List, ARowPerSourceFromTheEndsOfItsTimes) {
  for (const bool spans : {true, false}) {
    TempDir root;
    // The first part's times begin later than they go back to, the last's end earlier than
    // they reach: the ends are its first and last stamps.
    source(root, "a",
           {{{{three, "a1\n"}, {three - 5000, "a0\n"}, {three + 2000, "a2\n"}}, true},
            {{{three + 3000, "a3\n"}, {three + 9000, "a5\n"}, {three + 4250, "a4 and more\n"}}}},
           spans);
    source(root, "b", {});
    source(root, "c", {{{{three + 1000, "c1\n"}, {three + 1500, "c2\n"}}, true}}, spans);
    const Finished done = log(root, {"--list", "--all", "--utc"});
    EXPECT_EQ(done.exit_code(), 0) << done.err;
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < done.out.size();) {
      const std::size_t end = done.out.find('\n', at);
      std::string row = done.out.substr(at, end - at);
      // Columns apart by runs of spaces: compared one space apart.
      std::string squeezed;
      for (const char c : row) {
        if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
      }
      rows.push_back(squeezed);
      at = end + 1;
    }
    ASSERT_EQ(rows.size(), 4U) << done.out;
    const auto disk = [&](const std::string& name) {
      std::uint64_t bytes = 0;
      for (const std::string& file : testsupport::files_in(root / name)) {
        if (file.front() == '.') continue;  // the writer's record: no part's
        struct stat info {};
        EXPECT_EQ(stat((root / (name + "/" + file)).c_str(), &info), 0);
        bytes += static_cast<std::uint64_t>(info.st_size);
      }
      return std::to_string(bytes);
    };
    // SPAN before WRITER, which stays last: how far back the kept stream reaches from its last
    // byte.
    EXPECT_EQ(rows[0], "NAME FIRST LAST STREAM ON DISK PARTS SPAN WRITER");
    EXPECT_EQ(rows[1], "a 2026-12-15T03:00:00.000+00:00 2026-12-15T03:00:04.250+00:00 27 " +
                           disk("a") + " 2 4s -")
        << "spans " << spans;
    EXPECT_EQ(rows[2], "b - - 0 0 0 - -");
    EXPECT_EQ(rows[3], "c 2026-12-15T03:00:01.000+00:00 2026-12-15T03:00:01.500+00:00 6 " +
                           disk("c") + " 1 0s -")
        << "spans " << spans;
  }
}

}  // namespace
