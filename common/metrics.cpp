/*
 * Builds metrics text by appending to a string the caller owns, then swaps the finished text into
 * place as a whole file. A family's HELP and TYPE lines come from one call and its samples from
 * later ones, so the caller must add the family first. publish() hands the text to replace_file()
 * and turns repeated failures into a single message. The path and flag of the temporary file are
 * shared by the whole process, so replacements must run one at a time; a signal handler reads both
 * through remove_unfinished_file().
 */
#include "metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "posix_basics.hpp"

namespace metrics {
namespace {

// The length of the well-formed UTF-8 sequence that starts text at i, or 0 if none does.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the byte after the lead
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first because byte() does no bounds check: a three-byte lead with two
  // bytes left gives 0 before anything past the end is read.
  if (i + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

void append_label_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t length = utf8_sequence(value, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Skips one byte, not the length the lead announced, so a sound character after a broken
      // sequence survives: E2 82 41 becomes two U+FFFD and then "A".
      ++i;
      continue;
    }
    // The first byte is enough to choose by, since a longer sequence starts at 0xC2 or above and
    // cannot match these cases.
    switch (value[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.append(value.substr(i, length));
    }
    i += length;
  }
}

// Quotes stay as they are, since HELP text is not quoted. Bytes are not checked as UTF-8 here,
// unlike label values.
void append_help(std::string& out, std::string_view help) {
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The temporary file being written, for remove_unfinished_file(): the flag covers it from just
// before it is made until it is renamed or removed.
std::array<char, PATH_MAX> unfinished_path{};
volatile std::sig_atomic_t unfinished = 0;

using tapline::write_all;

void write_to_stderr(std::string_view text) {
  write_all(STDERR_FILENO, text);  // if it fails there is nowhere to say it
}

}  // namespace

std::string label_set(std::initializer_list<Label> labels) {
  std::string out = "{";
  for (const Label& label : labels) {
    // A size above 1 means a label already follows the brace; an empty list gives "{}".
    if (out.size() > 1) out += ',';
    out.append(label.name);
    out += "=\"";
    append_label_value(out, label.value);
    out += '"';
  }
  out += '}';
  return out;
}

void add_family(std::string& text, std::string_view name, std::string_view type,
                std::string_view help) {
  text += "# HELP ";
  text.append(name);
  text += ' ';
  append_help(text, help);
  text += "\n# TYPE ";
  text.append(name);
  text += ' ';
  text.append(type);
  text += '\n';
}

void add_sample(std::string& text, std::string_view name, std::string_view labels,
                std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code is not looked at.
  std::array<char, 24> digits{};
  auto* const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
  text.append(name);
  text.append(labels);
  text += ' ';
  text.append(digits.begin(), end);
  text += '\n';
}

void add_sample(std::string& text, std::string_view name, std::string_view labels, double value) {
  text.append(name);
  text.append(labels);
  text += ' ';
  // to_chars would write "nan" and "inf", not the format's own spellings.
  if (std::isnan(value)) {
    text += "NaN";
  } else if (std::isinf(value)) {
    text += value > 0 ? "+Inf" : "-Inf";
  } else {
    std::array<char, 32> digits{};  // the shortest form that reads back as the same double
    auto* const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
    text.append(digits.begin(), end);
  }
  text += '\n';
}

void add_family_and_sample(std::string& text, std::string_view name, std::string_view type,
                           std::string_view help, std::string_view labels, std::uint64_t value) {
  add_family(text, name, type, help);
  add_sample(text, name, labels, value);
}

void add_family_and_sample(std::string& text, std::string_view name, std::string_view type,
                           std::string_view help, std::string_view labels, double value) {
  add_family(text, name, type, help);
  add_sample(text, name, labels, value);
}

double WallClock::unix_time(double monotonic_instant) {
  const double offset = tapline::seconds_on(CLOCK_REALTIME) - tapline::seconds_on(CLOCK_MONOTONIC);
  // Compares with the offset kept, not the last one read, so small changes that add up past half a
  // second are also taken over.
  if (!known_ || std::fabs(offset - offset_) > 0.5) {
    offset_ = offset;
    known_ = true;
  }
  // Rounds down: 1012.3456 becomes 1012.345.
  return std::floor((monotonic_instant + offset_) * 1000) / 1000;
}

int replace_file(const std::string& path, std::string_view content) {
  const std::size_t slash = path.rfind('/');
  // Keeps the trailing slash: "/run/a/x.prom" gives "/run/a/.x.prom.XXXXXX". A bare name leaves
  // the folder empty, so the temporary file lands in the working directory beside its target.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, and not ending in .prom, so that the collector never reads it half written.
  const std::string pattern = folder + "." + name + ".XXXXXX";
  if (pattern.size() >= unfinished_path.size()) return ENAMETOOLONG;
  // mkostemp() rewrites the X's in this buffer, so it then holds the real name for rename and
  // unlink.
  std::memcpy(unfinished_path.data(), pattern.c_str(), pattern.size() + 1);
  unfinished = 1;  // before it exists, so that no instant is left uncovered
  const int fd = mkostemp(unfinished_path.data(), O_CLOEXEC);
  if (fd == -1) {
    const int error = errno;
    unfinished = 0;
    return error;
  }
  // The collector runs as another user: the figures are for anyone on the machine to read.
  bool done = fchmod(fd, 0644) == 0 && write_all(fd, content);
  // Read before close(), which may overwrite errno.
  int error = done ? 0 : errno;
  // Closed on failure too, but an earlier error is the one kept. A write error reported only at
  // close still prevents the rename.
  if (close(fd) == -1 && done) {
    done = false;
    error = errno;
  }
  if (done && rename(unfinished_path.data(), path.c_str()) == -1) {
    done = false;
    error = errno;
  }
  if (!done) unlink(unfinished_path.data());
  // Cleared last; after a rename the temporary name is gone, so a handler arriving just before
  // this finds nothing to unlink.
  unfinished = 0;
  return error;
}

void remove_unfinished_file() noexcept {
  if (unfinished != 0) unlink(unfinished_path.data());
}

std::optional<Target> target_from_environment(std::string_view program) {
  const char* path = std::getenv(path_variable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return Target{.path = path, .program = std::string(program), .failing = false};
}

void publish(Target& target, std::string_view text) {
  const int error = replace_file(target.path, text);
  // failing still holds the previous call's outcome here: fail, fail, success, fail prints at the
  // first and fourth.
  if (error != 0 && !target.failing) {
    write_to_stderr(target.program + ": cannot write metrics file " + target.path + ": " +
                    std::strerror(error) + "; trying again\n");
  }
  target.failing = error != 0;
}

}  // namespace metrics
