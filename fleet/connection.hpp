// The command line tapline-ship and tapline-collect share: the broker, the topics' prefix, the
// session's name and how the broker knows us (TLS, a user and a password read from a file that
// only the service may read). Parsed and checked in one place, so both word a refusal alike.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

#include "broker.hpp"

namespace fleet {

struct Connection {
  // The program's defaults go in before parsing; `client_id` may stay empty for the program to
  // make its own.
  std::string broker;
  std::string prefix = "tapline";
  std::string client_id;
  std::string client_id_help;
  bool check = false;  // --check: every setting checked, nothing connected
  std::string password_file;
  // Filled by parse_command_line.
  BrokerAddress address;
  Credentials credentials;
};

// Adds the shared options to `app`, parses the command line and checks the shared settings,
// reading the password file. Nothing when the program goes on; otherwise the status to exit with
// (0 after --help, 78 after one line through `say`).
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, Connection& connection,
                                      const std::function<void(const std::string&)>& say);

// The first line of a password file only its owner may read or write; nothing (with `problem`)
// if it is anything else.
std::optional<std::string> read_password_file(const std::string& path, std::string& problem);

}  // namespace fleet
