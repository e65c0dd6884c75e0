// Help and usage texts rendered from a command definition, wrapped to a given width.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/cli/command_tree.h"

namespace tevla::cli {

// Where a command sits: the program's name as started, then each subcommand name down to it.
struct CommandPath {
  std::vector<const Command*> commands;  // root first; never empty
  std::string bin_name;                  // root's name as started

  const Command& leaf() const { return *commands.back(); }
  // "tevla config add-authtoken".
  std::string display_name() const;
  // The arguments the leaf accepts that are declared on its ancestors (global ones).
  std::vector<const Arg*> inherited_globals() const;
};

// The `help [COMMAND]...` subcommand that every command with subcommands has besides its own.
const Command& help_subcommand();

// "Usage: tevla http [OPTIONS] [PORT]".
std::string usage_line(const CommandPath& path);

// The whole help text of the leaf command; `long_help` for --help, otherwise -h's text.
std::string render_help(const CommandPath& path, bool long_help, std::size_t width);

// Words of `text` wrapped to `width` columns, each line after the first indented by `indent`
// spaces; line feeds in `text` are kept. Runs of spaces inside a line are kept as typed.
std::string wrap_text(const std::string& text, std::size_t width, std::size_t indent);

}  // namespace tevla::cli
