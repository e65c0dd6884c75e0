// A declarative command-line definition (commands, arguments, help texts) and the result of
// matching a command line against it. Plain values; a tree is built once and read only.
//
// Hand-written rather than CLI11: CLI11's error texts, exit codes and help layout differ from the
// messages users see here, and its errors carry no structured argument identity to reword them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tevla::cli {

// Checks one value and returns its normalised text, or an Error whose message is the reason.
using ValueParser = std::function<Result<std::string>(std::string_view)>;

struct Arg {
  std::string id;              // key in Matches
  std::string long_name;       // without "--"; empty for a positional
  char short_name = 0;
  std::string value_name;      // empty for a flag
  std::string help;
  bool required = false;       // positionals only
  bool repeatable = false;     // every occurrence is collected
  bool global = false;         // accepted after every subcommand too; repeats have no effect
  bool any_bytes = false;      // a path: taken as the OS passes it, not required to be UTF-8
  char value_delimiter = 0;    // split each value at this character (every piece is checked)
  std::optional<std::string> shown_default;
  std::vector<std::string> conflicts_with;  // ids of arguments of the same command
  ValueParser parser;          // empty: the text as typed

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return !value_name.empty(); }
  // The argument as help and error messages show it: "--server <SERVER>", "--qr", "[PORT]",
  // "[COMMAND]...".
  std::string display() const;
};

struct Command {
  std::string name;
  std::string about;
  std::string long_about;  // empty: the command has no long description
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  std::string version;     // non-empty: the command has -V/--version
  bool help_flag = true;   // false: no -h/--help of its own (the help subcommand reads every word as a name)

  const Command* find_subcommand(std::string_view name) const;
};

// What one command line matched: values per argument id (flags get one empty value per
// occurrence), and the chosen subcommand's own matches.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;
  std::string subcommand_name;
  std::shared_ptr<Matches> subcommand;

  bool has(const std::string& id) const { return values.count(id) != 0; }
  std::optional<std::string> value(const std::string& id) const;
  std::vector<std::string> all(const std::string& id) const;
};

}  // namespace tevla::cli
