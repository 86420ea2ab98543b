/*
 * Turns a command line into checked connection settings. parse_command_line binds the options to
 * the caller's Connection, parses, then checks one setting after another and stops at the first
 * refusal. Text is checked before files are touched: check_security comes last and ends by loading
 * the password into the credentials. The helpers only return failure and fill `problem`;
 * parse_command_line alone speaks through `say` and chooses the exit status. After a refusal the
 * Connection may be partly filled.
 */
#include "connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "topics.hpp"

namespace fleet {
namespace {

constexpr int bad_settings = 78;  // EX_CONFIG
constexpr std::size_t longest_password = 4096;
constexpr std::size_t longest_username = 256;

// A file the program will read: there, a regular file, and readable by it now.
bool readable_file(const std::string& option, const std::string& path, std::string& problem) {
  // Opening the file tests the permission itself. O_NONBLOCK keeps a FIFO without a writer from
  // hanging the program here, and O_NOCTTY keeps a terminal from becoming its controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) {
    problem = option + " " + path + ": " + std::strerror(errno);
    return false;
  }
  // A directory opens read-only without error, so a successful open is not enough.
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular) problem = option + " " + path + ": not a regular file";
  return regular;
}

bool check_security(Connection& connection, std::string& problem) {
  Credentials& credentials = connection.credentials;
  const bool tls_files =
      !credentials.cafile.empty() || !credentials.cert.empty() || !credentials.key.empty();
  if (tls_files && !connection.address.tls) {
    problem = "--cafile, --cert and --key are for TLS: give the broker as mqtts://HOST[:PORT]";
    return false;
  }
  // True when exactly one of the two is given.
  if (credentials.cert.empty() != credentials.key.empty()) {
    problem = "--cert and --key go together: give both or neither";
    return false;
  }
  // An option left empty is skipped, and the first unreadable file ends the chain, so `problem`
  // names that one.
  if ((!credentials.cafile.empty() && !readable_file("--cafile", credentials.cafile, problem)) ||
      (!credentials.cert.empty() && !readable_file("--cert", credentials.cert, problem)) ||
      (!credentials.key.empty() && !readable_file("--key", credentials.key, problem))) {
    return false;
  }
  // A username without a password file is accepted; the reverse is refused below.
  if (connection.password_file.empty()) return true;
  if (credentials.username.empty()) {
    problem = "--password-file needs --username";
    return false;
  }
  const auto password = read_password_file(connection.password_file, problem);
  if (!password) return false;
  credentials.password = *password;
  return true;
}

bool check_username(const std::string& username, std::string& problem) {
  bool printable = mosquitto_validate_utf8(username.data(), static_cast<int>(username.size())) ==
                   MOSQ_ERR_SUCCESS;
  // The cast matters where char is signed: a byte such as 0xC3, part of a valid UTF-8 letter,
  // would be negative and count as a control character.
  for (const char c : username) printable = printable && static_cast<unsigned char>(c) >= 0x20;
  if (username.empty() || username.size() > longest_username || !printable) {
    problem = "--username: from 1 to " + std::to_string(longest_username) +
              " bytes of UTF-8, no control characters";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_password_file(const std::string& path, std::string& problem) {
  const std::string named = "--password-file " + path;
  // One descriptor serves the checks and the reading, so the type and mode examined are those of
  // the file the password comes from, even if the path is replaced meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) {
    problem = named + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    problem = named + ": not a regular file";
    return std::nullopt;
  }
  // Mode 0640 is refused for its group read bit; 0600 and 0400 pass. Execute bits are not looked
  // at.
  if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    problem = named + ": group or others may read or write it (mode " + mode +
              "); make it the service's own, mode 0600 or 0400";
    return std::nullopt;
  }
  std::string text;
  char buffer[1024];
  // Stops at the first newline or once past the limit, so a huge file is never read whole: at most
  // 4096 + 1024 bytes are held.
  while (text.find('\n') == std::string::npos && text.size() <= longest_password) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made before close, which may change errno.
      problem = named + ": " + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  // A line ended by CR LF loses both, so a file holding only that counts as empty below.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    problem = named + ": its first line, the password, is empty";
    return std::nullopt;
  }
  // The length is checked again because the last read may bring both the excess and the newline.
  if (text.size() > longest_password || text.find('\0') != std::string::npos) {
    problem = named + ": the first line is no password (at most " +
              std::to_string(longest_password) + " bytes, no NUL)";
    return std::nullopt;
  }
  return text;
}

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, Connection& connection,
                                      const std::function<void(const std::string&)>& say) {
  Credentials& credentials = connection.credentials;
  app.add_option("--broker", connection.broker, "the broker, mqtt://HOST[:PORT] or mqtts://...")
      ->required();
  app.add_option("--prefix", connection.prefix, "the topics' first level (tapline)");
  app.add_option("--client-id", connection.client_id, connection.client_id_help);
  app.add_option("--cafile", credentials.cafile,
                 "the CA certificates the broker's is checked against (the system's)");
  app.add_option("--cert", credentials.cert, "this client's certificate, for a broker that asks");
  app.add_option("--key", credentials.key, "the private key of --cert");
  app.add_option("--username", credentials.username, "the name the broker knows this client by");
  app.add_option("--password-file", connection.password_file,
                 "the password: this file's first line; only its owner may read it");
  app.add_flag("--check", connection.check,
               "check every setting and named file, connect nowhere, and end");
  // CallForHelp is itself a ParseError, so it must be caught first; otherwise --help would end
  // with status 78.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& error) {
    say(error.what());
    return bad_settings;
  }
  std::string problem;
  const auto address = parse_broker(connection.broker, problem);
  if (!address) {
    say(problem);
    return bad_settings;
  }
  connection.address = *address;
  if (!valid_name(connection.prefix)) {
    say("--prefix " + connection.prefix + ": letters, digits, '.', '_' and '-' only, at most 64");
    return bad_settings;
  }
  // count tells an option given as empty, which is refused, from one left out, which keeps the
  // program's default even if that is empty.
  if (app.count("--client-id") > 0 &&
      (connection.client_id.empty() || connection.client_id.size() > 64)) {
    say("--client-id: from 1 to 64 characters");
    return bad_settings;
  }
  if (app.count("--username") > 0 && !check_username(credentials.username, problem)) {
    say(problem);
    return bad_settings;
  }
  if (!check_security(connection, problem)) {
    say(problem);
    return bad_settings;
  }
  return std::nullopt;
}

}  // namespace fleet
