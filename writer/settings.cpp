/*
 * Turns the command line into checked settings, or into the text to print instead: help, version,
 * or one line of refusal. The options are first gathered as text, then checked one after another,
 * and the first one that fails ends the work. The two space limits may be shares, so the size of
 * the filesystem under the folder is looked up before them, and the default file size is fitted to
 * the cap afterwards. The folder is examined last, by looking only: nothing is created here.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "time_span.hpp"

namespace tapwriter {
namespace {

// The whole text must be a number: "5s" stops before its end and is refused. from_chars also reads
// "inf" and "nan", which the finite test turns away, since a nan would slip past the range
// comparisons made by the caller.
std::optional<double> to_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A size, a share of the filesystem's ("10%", of `filesystem` bytes), or "off" (or nothing)
// for no limit.
std::optional<std::uint64_t> parse_limit(std::string_view text, std::uint64_t filesystem) {
  // 0 is how Settings says "no limit", so it comes only from here; a typed "0" goes on to
  // parse_size, which refuses it.
  if (text.empty() || text == "off") return 0;
  if (text.ends_with('%')) {
    // The share is worked out by dividing before multiplying, so it cannot overflow; at most 99
    // bytes are dropped before the multiplication. 10% of 1,000,050 bytes is 10,000 * 10 =
    // 100,000.
    text.remove_suffix(1);
    unsigned percent = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, percent);
    if (text.empty() || error != std::errc() || stop != end || percent == 0 || percent > 100) {
      return std::nullopt;
    }
    // At least a byte: a share too small to count is still a limit, not "off".
    return std::max<std::uint64_t>(filesystem / 100 * percent, 1);
  }
  return parse_size(text);
}

// The size of the filesystem the folder is (or will be) on; 0 if it cannot be told.
std::uint64_t filesystem_size(const std::string& folder) {
  std::string existing = folder.empty() ? "." : folder;
  struct statvfs info {};
  // Climbs towards the root until a path answers, since the folder may not be made yet:
  // "/srv/logs/tap" is followed by "/srv/logs", then "/srv", then "/". A relative path without a
  // slash ends at ".". Both end points stop the loop, so it cannot run on when even they fail.
  while (statvfs(existing.c_str(), &info) == -1) {
    const std::size_t slash = existing.rfind('/');
    if (existing == "/" || existing == ".") return 0;
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
  }
  // Blocks are counted in units of f_frsize; the count is widened first so that the product is
  // made in 64 bits.
  return static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
}

// The defaults, after journald's: the log takes at most 10 % of its filesystem and 4 GiB, and
// leaves 15 % of it free, at most 4 GiB; files rotate at 10M, or at an eighth of that cap
// on a small filesystem.
constexpr const char* default_max_use = "10%";
constexpr const char* default_keep_free = "15%";
// Bounds the two default shares, not those typed by the user. 10% reaches it on a filesystem of 40
// GiB.
constexpr std::uint64_t default_cap = std::uint64_t{4} << 30;
// Holds while the cap is 80 MiB or more; below that, an eighth of the cap is smaller and takes its
// place.
constexpr std::uint64_t default_rotate = std::uint64_t{10} << 20;
// Keeps a very small cap from giving tiny files: below a cap of 512 KiB, an eighth would be less
// than this.
constexpr std::uint64_t smallest_default_rotate = std::uint64_t{64} << 10;

// The largest file this process may write: off_t's range, and the file size limit it runs under
// (ulimit -f), past which a write fails with EFBIG.
std::uint64_t largest_file() {
  std::uint64_t largest = std::numeric_limits<off_t>::max();
  rlimit limit{};
  // If the limit cannot be read or is unlimited, off_t's range alone decides.
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    largest = std::min<std::uint64_t>(largest, limit.rlim_cur);
  }
  return largest;
}

// A count of files, in digits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // An unsigned from_chars takes no sign and no leading space, so "-1" and "+5" are refused, and a
  // count too large for 64 bits comes back as an error rather than wrapped.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A size given as a bare number ("500"): most likely megabytes or gigabytes with the unit
// forgotten, so it is refused rather than taken as bytes, which would make tiny files or remove
// nearly everything kept.
bool lacks_unit(std::string_view text) {
  // Zeros alone are let through: "0" is then refused by the option's own parser, whose message is
  // more use than advice to write "0M".
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
         text.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

// Takes one unit letter off the end and wants digits alone in what remains. "10MB" loses its B and
// fails at the M; "1.5G", "10 M" and "10m" fail too.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t unit = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'B':
        unit = 1;
        text.remove_suffix(1);
        break;
      case 'K':
        unit = 1ULL << 10;
        text.remove_suffix(1);
        break;
      case 'M':
        unit = 1ULL << 20;
        text.remove_suffix(1);
        break;
      case 'G':
        unit = 1ULL << 30;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The unit is tested first, so the division below it cannot be by zero. Comparing with the
  // quotient checks the bound before multiplying, so the product cannot overflow: 1048576G is the
  // largest size in G, and 1048577G is refused.
  if (unit == 0 || text.empty() || error != std::errc() || stop != end || value == 0 ||
      value > (1ULL << 50) / unit) {
    return std::nullopt;
  }
  return value * unit;
}

// Looks at the folder, or at its nearest existing parent if it is missing, and asks whether this
// process could use it. run() calls it again when making the folder fails, to explain why.
std::string folder_problem(const std::string& folder) {
  // Trailing slashes go first: with one, lstat would follow a link instead of showing it, and the
  // test for a dangling link would miss it.
  std::string existing = folder;
  while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
  bool missing = false;
  struct stat info {};
  // A link that leads nowhere cannot be made into a folder: mkdir finds the link there.
  if (lstat(existing.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
      stat(existing.c_str(), &info) == -1 && errno == ENOENT) {
    std::string target(4096, '\0');
    // readlink writes no terminating zero, so the text is cut to the length it returns.
    const ssize_t n = readlink(existing.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return "a link to " + target + ", which does not exist";
  }
  while (stat(existing.c_str(), &info) == -1) {
    // Only a missing name sends the search to the parent. Another failure is itself the answer,
    // such as a path that runs through a plain file (ENOTDIR) or a parent that may not be searched
    // (EACCES).
    if (errno != ENOENT) return std::strerror(errno);
    // From here on the question is whether the folder can be made, which changes both the rights
    // asked for and the wording of the message.
    missing = true;
    const std::size_t slash = existing.rfind('/');
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
  }
  if (!S_ISDIR(info.st_mode)) return missing ? existing + " is not a folder" : "not a folder";
  // A folder to be made needs only to be writable in its parent; the writer makes it 0755.
  const int access = missing ? W_OK | X_OK : R_OK | W_OK | X_OK;
  // AT_EACCESS asks with the effective user and group, the ones that count when files are opened;
  // the plain check would use the real ones. An existing folder must be readable too, because
  // run() opens it with O_RDONLY to lock and sync it.
  if (faccessat(AT_FDCWD, existing.c_str(), access, AT_EACCESS) == -1) {
    return missing ? "cannot make it in " + existing + ": " + std::strerror(errno)
                   : std::strerror(errno);
  }
  return "";
}

Parsed parse_command_line(int argc, const char* const* argv, std::string_view version) {
  // The action starts as refuse, so an early return needs only a message; the settings beside it
  // may then be half filled.
  Parsed parsed;
  Settings& s = parsed.settings;
  // Values stay text until checked, so that words such as "off" and "daily" fit beside sizes and a
  // refusal can quote what was typed.
  std::string rotate = "10M";
  std::string keep = "off";
  std::string max_use = default_max_use;
  std::string keep_free = default_keep_free;
  std::string max_age = "off";
  std::string sync = "1";
  std::string compress = "yes";
  bool check = false;

  CLI::App app{"Writes standard input into rotated log files in FOLDER, losing nothing.",
               "tapline-writer"};
  app.set_version_flag("--version", "tapline-writer " + std::string(version));
  app.add_option("--rotate", rotate, "a new file at this size (10M, 500K, 4096B) or daily")
      ->capture_default_str();
  app.add_option("--keep", keep, "how many files to keep, the newest, or off")
      ->capture_default_str();
  app.add_option("--max-use", max_use,
                 "the most the folder's log files may take (1G, 10%), or off; default 10% of "
                 "the filesystem, at most 4G")
      ->capture_default_str();
  app.add_option("--keep-free", keep_free,
                 "the free space to leave on its filesystem (1G, 15%), or off; default 15%, at "
                 "most 4G")
      ->capture_default_str();
  app.add_option("--max-age", max_age,
                 "remove closed files whose newest byte is older (30d, 12h), or off")
      ->capture_default_str();
  app.add_option("--sync", sync, "the most seconds written data waits to reach the disk")
      ->capture_default_str();
  app.add_option("--compress", compress, "yes: compress closed files with zstd; no: leave them")
      ->capture_default_str();
  app.add_flag("--check", check, "check the settings and the folder, then end");
  std::string ready_fd;
  app.add_option("--ready-fd", ready_fd,
                 "write \"ready\" to this open descriptor once the first file is open");
  app.add_option("FOLDER", s.folder, "where the log files go; made if missing")->required();

  // CLI11 reports help and version as exceptions derived from ParseError, so they must be caught
  // before it, or asking for help would be refused as an error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.action = Parsed::Action::help;
    parsed.message = app.help();
    return parsed;
  } catch (const CLI::CallForVersion& version_call) {
    parsed.action = Parsed::Action::version;
    parsed.message = std::string(version_call.what()) + "\n";
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.message = error.what();
    return parsed;
  }

  // Hands back a copy of parsed, its action still refuse. An empty value is shown as '' so that
  // the line does not seem to lack one.
  auto refuse = [&](const std::string& option, const std::string& value, const std::string& want) {
    parsed.message = option + " " + (value.empty() ? "''" : value) + ": " + want;
    return parsed;
  };
  // Runs before the parsers so that the advice fits the mistake: "--rotate 500" is answered with
  // "give a unit, e.g. 500M".
  for (const auto& [option, value] :
       {std::pair{"--rotate", &rotate}, {"--max-use", &max_use}, {"--keep-free", &keep_free}}) {
    if (lacks_unit(*value)) return refuse(option, *value, "give a unit, e.g. " + *value + "M");
  }
  const bool rotate_given = app.count("--rotate") > 0;
  if (rotate == "daily") {
    s.rotate_daily = true;
  } else if (const auto size = parse_size(rotate)) {
    if (*size > largest_file()) {
      return refuse(
          "--rotate", rotate,
          "a file may hold at most " + std::to_string(largest_file()) + " bytes on this system");
    }
    s.rotate_size = *size;
  } else {
    return refuse("--rotate", rotate, "give a size such as 10M or 500K, or daily");
  }
  if (keep != "off") {
    const auto kept = parse_count(keep);
    // The upper bound also keeps the cast to unsigned from losing anything.
    if (!kept || *kept == 0 || *kept > 1000000) {
      return refuse("--keep", keep, "give how many files to keep, 1 or more, or off");
    }
    s.keep = static_cast<unsigned>(*kept);
  }
  const std::uint64_t filesystem = filesystem_size(s.folder);
  const auto cap = parse_limit(max_use, filesystem);
  if (!cap)
    return refuse("--max-use", max_use,
                  "give a size such as 1G or 500M, a share such as 10%, or off");
  // The count tells a default from the same text typed by the user. On 100 GiB the default gives 4
  // GiB, while a typed "10%" gives the full 10 GiB.
  s.max_use = max_use == default_max_use && app.count("--max-use") == 0
                  ? std::min(*cap, default_cap)
                  : *cap;
  const auto floor = parse_limit(keep_free, filesystem);
  if (!floor)
    return refuse("--keep-free", keep_free,
                  "give a size such as 1G or 500M, a share such as 15%, or off");
  // The same rule for the floor: on 20 GiB the default 15% is 3 GiB and stands; on 100 GiB it is
  // cut to 4 GiB.
  s.keep_free = keep_free == default_keep_free && app.count("--keep-free") == 0
                    ? std::min(*floor, default_cap)
                    : *floor;
  // A typed --rotate is left alone. Otherwise a cap of 40 MiB gives files of 5 MiB, and one of 256
  // KiB gives 64 KiB rather than 32. A cap of 0 means none and must be left out, or "off" would
  // shrink the files to the smallest size.
  if (!rotate_given && s.max_use != 0 && s.max_use / 8 < default_rotate) {
    s.rotate_size = std::max(s.max_use / 8, smallest_default_rotate);
  }
  if (max_age != "off") {
    const tapline::TimeSpan age = tapline::read_span(max_age);
    // At least a second, and within what milliseconds since the epoch can hold.
    if (age.problem != tapline::SpanProblem::none || age.micros < 1000000 ||
        age.micros / 1000 > std::uint64_t{1} << 50) {
      return refuse("--max-age", max_age, "give a time such as 30d or 12h, or off");
    }
    // At least 1000 after the lower bound above, so a given age cannot turn into the 0 that means
    // no age.
    s.max_age_ms = static_cast<std::int64_t>(age.micros / 1000);
  }
  const auto seconds = to_number(sync);
  // Fractions such as 0.5 are accepted; zero is not.
  if (!seconds || *seconds <= 0 || *seconds > 3600) {
    return refuse("--sync", sync, "give seconds, more than 0 and at most 3600");
  }
  s.sync_seconds = *seconds;
  if (compress != "yes" && compress != "no")
    return refuse("--compress", compress, "give yes or no");
  s.compress = compress == "yes";
  if (!ready_fd.empty()) {
    const auto fd = parse_count(ready_fd);
    // No sign gets through parse_count, so the -1 that means "none" can come only from leaving the
    // option out.
    if (!fd || *fd > 65535) return refuse("--ready-fd", ready_fd, "give a descriptor's number");
    s.ready_fd = static_cast<int>(*fd);
  }
  // Comes after the options, so a bad setting is reported before a bad folder, and --check gets
  // the same test as a real run.
  if (const std::string problem = folder_problem(s.folder); !problem.empty()) {
    parsed.message = "folder " + s.folder + ": " + problem;
    return parsed;
  }
  // Reached only when the settings and the folder have passed; --check makes no difference before
  // this point.
  parsed.action = check ? Parsed::Action::check : Parsed::Action::run;
  return parsed;
}

}  // namespace tapwriter
