// The parsed command line: `Args` holds the chosen subcommand with its checked and normalised
// values. `parse_args` reads the process's arguments once, on the main thread, before logging
// exists; for help, version and usage errors it prints and ends the process itself (status 0 for
// help and version on stdout, 2 for usage errors on stderr). The record owns all of its texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/basic_auth_creds.h"

namespace tevla {

// How a tunnel run is observed locally: inspector and request-log export.
struct ObserveOpts {
  bool no_inspect = false;
  std::optional<std::uint16_t> inspect_port;  // 1..65535; never given together with no_inspect
  bool log_json = false;
  std::optional<std::filesystem::path> log_file;

  bool operator==(const ObserveOpts&) const = default;
};

namespace ConfigCommands {
struct AddAuthtoken {
  std::string token;
  bool operator==(const AddAuthtoken&) const = default;
};
}  // namespace ConfigCommands

using ConfigCommand = std::variant<ConfigCommands::AddAuthtoken>;

namespace Commands {

struct Http {
  std::optional<std::uint16_t> port;
  std::optional<std::string> subdomain;  // as typed; a valid tunnel name
  std::optional<std::string> project;    // normalised (trimmed, lower-cased) project name
  std::string server;                    // the default relay address when not given
  std::optional<std::string> api_key;    // may be empty when given as ""
  bool no_log = false;
  std::vector<std::string> headers;      // "NAME: VALUE" as typed, unchecked here
  std::vector<std::string> allow_ip;     // every entry of every --allow-ip, as typed
  std::optional<BasicAuthCreds> basic_auth;
  bool qr = false;
  bool skip_update_check = false;
  ObserveOpts observe;

  bool operator==(const Http&) const = default;
};

struct Ai {
  std::optional<std::uint16_t> port;  // the run applies 11434 when absent
  std::optional<std::string> token;
  std::optional<std::string> subdomain;
  std::optional<std::string> project;
  std::string server;
  std::optional<std::string> api_key;
  bool no_log = false;
  bool qr = false;
  bool skip_update_check = false;
  ObserveOpts observe;

  bool operator==(const Ai&) const = default;
};

struct Config {
  ConfigCommand command;
  bool operator==(const Config&) const = default;
};

struct Update {
  bool operator==(const Update&) const = default;
};

struct Login {
  bool no_browser = false;
  bool operator==(const Login&) const = default;
};

struct Project {
  std::optional<std::string> slug;  // normalised project name
  std::string server;
  std::optional<std::string> api_key;

  bool operator==(const Project&) const = default;
};

}  // namespace Commands

using Command = std::variant<Commands::Http, Commands::Ai, Commands::Config, Commands::Update,
                             Commands::Login, Commands::Project>;

struct Args {
  bool verbose = false;
  Command command;

  bool operator==(const Args&) const = default;
};

// The relay address used when --server is not given: the built-in relay host and ":4433".
std::string default_relay_address();

// What a command line amounts to: a record to run, or an end of the process with the texts
// to print first (help/version on stdout with status 0, a usage error on stderr with status 2).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};
using ParseOutcome = std::variant<Args, ParseExit>;

// Parses `argv` (argv[0] is the program's path; its file name names the program in usage lines).
// Pure: no I/O; `help_width` is the width that help and usage text are wrapped to.
ParseOutcome parse_command_line(const std::vector<std::string>& argv, std::size_t help_width);

// Parses the process's own arguments; returns only for a command to run, otherwise prints
// and ends the process (see ParseExit).
Args parse_args(int argc, char** argv);

}  // namespace tevla
