// Matches a command line against a command definition: tokenising (long options with "=",
// grouped short options, "--"), value checks, repetition and conflict rules, help and version
// requests, and every usage-error message. Pure: returns what to print instead of printing.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "client/cli/command_tree.h"

namespace tevla::cli {

// The process is to end: help or version (status 0, text for stdout) or a usage error
// (status 2, text for stderr).
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

using MatchOutcome = std::variant<Matches, EarlyExit>;

// `argv[0]` is the program's path; its last component names the program in usage lines.
MatchOutcome match_command_line(const Command& root, const std::vector<std::string>& argv,
                                std::size_t width);

}  // namespace tevla::cli
