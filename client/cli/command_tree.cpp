/*
 * Formats arguments for display and looks up subcommands and matched values; a name or id that is
 * not found gives a null pointer, nullopt or an empty list, not an error.
 */
#include "client/cli/command_tree.h"

namespace tevla::cli {

std::string Arg::display() const {
  if (positional()) return (required ? "<" + value_name + ">" : "[" + value_name + "]") + (repeatable ? "..." : "");
  std::string out = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
  if (takes_value()) out += " <" + value_name + ">";
  return out;
}

const Command* Command::find_subcommand(std::string_view wanted) const {
  for (const Command& sub : subcommands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

std::optional<std::string> Matches::value(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  // The last occurrence wins when an id holds several values.
  return it->second.back();
}

std::vector<std::string> Matches::all(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace tevla::cli
