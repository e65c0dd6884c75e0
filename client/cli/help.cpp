/*
 * Renders help in two steps: `sections_of` turns a command into headed lists of spec and text
 * pairs, and `render_help` lays these out in aligned columns. `wrap_text` does the line breaking
 * for descriptions, usage and entries alike. Its callers place the first line themselves, so it
 * indents just the lines that follow. Widths are counted in Unicode scalars, not bytes.
 */
#include "client/cli/help.h"

#include <algorithm>

#include "common/utf8.h"

namespace tevla::cli {
namespace {

constexpr std::size_t kIndent = 2;
constexpr std::size_t kGap = 2;
constexpr std::size_t kNextLineIndent = 10;

// A character such as "…" takes three bytes in UTF-8 but counts as one column, so padding computed
// from byte sizes would misalign the texts.
std::size_t columns(std::string_view text) { return utf8::count_scalars(text); }

struct Entry {
  std::string spec;
  std::string help;
};

struct Section {
  std::string heading;
  std::vector<Entry> entries;
  bool is_commands = false;
};

std::string option_spec(const Arg& arg) {
  // The four spaces match the width of "-s, ", so long names line up whether or not an option has
  // a short form.
  std::string out = arg.short_name ? std::string("-") + arg.short_name + ", " : "    ";
  out += "--" + arg.long_name;
  if (arg.takes_value()) out += " <" + arg.value_name + ">";
  return out;
}

std::string help_with_default(const Arg& arg) {
  std::string out = arg.help;
  // The separating space is added only after a non-empty help text.
  if (arg.shown_default) out += (out.empty() ? "" : " ") + std::string("[default: ") + *arg.shown_default + "]";
  return out;
}

std::vector<Section> sections_of(const CommandPath& path, bool long_help) {
  const Command& command = path.leaf();
  std::vector<Section> sections;
  if (!command.subcommands.empty()) {
    Section commands{"Commands:", {}, true};
    for (const Command& sub : command.subcommands) commands.entries.push_back({sub.name, sub.about});
    // The tree does not contain the `help` subcommand, so its entry is added here, after the
    // declared ones.
    commands.entries.push_back({help_subcommand().name, help_subcommand().about});
    sections.push_back(std::move(commands));
  }
  Section positionals{"Arguments:", {}, false};
  Section options{"Options:", {}, false};
  for (const Arg& arg : command.args) {
    if (arg.positional()) {
      positionals.entries.push_back({arg.display(), help_with_default(arg)});
    } else {
      options.entries.push_back({option_spec(arg), help_with_default(arg)});
    }
  }
  // Inherited options follow the command's own, and the built-in help and version entries come
  // last.
  for (const Arg* arg : path.inherited_globals()) options.entries.push_back({option_spec(*arg), help_with_default(*arg)});
  std::string help_help = "Print help";
  // The two help forms differ only when a long description exists, so the hint at the other form
  // is left out otherwise.
  if (!command.long_about.empty()) {
    help_help = long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  }
  if (command.help_flag) options.entries.push_back({"-h, --help", help_help});
  if (!command.version.empty()) options.entries.push_back({"-V, --version", "Print version"});
  if (!positionals.entries.empty()) sections.push_back(std::move(positionals));
  sections.push_back(std::move(options));
  return sections;
}

}  // namespace

const Command& help_subcommand() {
  // A static, so the reference stays valid for the rest of the process and a `CommandPath` may
  // hold a pointer to it.
  static const Command help = [] {
    Command command{"help", "Print this message or the help of the given subcommand(s)", "", {}, {}, false, ""};
    Arg names;
    names.id = "command";
    names.value_name = "COMMAND";
    names.help = "Print help for the subcommand(s)";
    names.repeatable = true;
    command.args.push_back(std::move(names));
    command.help_flag = false;
    return command;
  }();
  return help;
}

std::string CommandPath::display_name() const {
  std::string out = bin_name;
  // Starts at 1 because `bin_name` stands in for the root's declared name.
  for (std::size_t i = 1; i < commands.size(); ++i) out += " " + commands[i]->name;
  return out;
}

std::vector<const Arg*> CommandPath::inherited_globals() const {
  std::vector<const Arg*> out;
  // Stops before the leaf, whose own global arguments `sections_of` already lists; including it
  // would show them twice. The returned pointers refer into the command tree.
  for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
    for (const Arg& arg : commands[i]->args) {
      if (arg.global) out.push_back(&arg);
    }
  }
  return out;
}

std::string usage_line(const CommandPath& path) {
  const Command& command = path.leaf();
  std::string out = "Usage: " + path.display_name() + " [OPTIONS]";
  for (const Arg& arg : command.args) {
    if (arg.positional()) out += " " + arg.display();
  }
  if (!command.subcommands.empty()) out += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string wrap_text(const std::string& text, std::size_t width, std::size_t indent) {
  // At least 20 columns are used even in a narrow space: width 30 with indent 25 gives 20, not 5,
  // so lines may then run past `width`. The comparison keeps the unsigned subtraction from
  // wrapping round.
  const std::size_t avail = std::max<std::size_t>(width > indent ? width - indent : 0, 20);
  const std::string pad(indent, ' ');
  std::string out;
  std::size_t start = 0;
  bool first_line = true;
  // The `<=` allows one more pass after a final line feed, which keeps that line feed in the
  // output.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view paragraph(text.data() + start, end - start);
    // Greedy fill; a run of spaces between two words that stay on one line is kept.
    std::string line;
    std::size_t pos = 0;
    auto flush = [&] {
      // An empty line gets no padding, so blank lines carry no trailing spaces.
      if (!first_line) out += "\n" + (line.empty() ? std::string() : pad);
      out += line;
      first_line = false;
      line.clear();
    };
    bool any_word = false;
    while (pos < paragraph.size()) {
      const std::size_t word_start = paragraph.find_first_not_of(' ', pos);
      // Only spaces remain, and they are dropped.
      if (word_start == std::string_view::npos) break;
      const std::size_t word_end = std::min(paragraph.find(' ', word_start), paragraph.size());
      const std::string_view gap = paragraph.substr(pos, word_start - pos);
      const std::string_view word = paragraph.substr(word_start, word_end - word_start);
      if (!any_word) {
        // Spaces before a paragraph's first word are dropped. The word is taken whole even if it
        // is wider than the line.
        line.assign(word);
      } else if (columns(line) + gap.size() + columns(word) <= avail) {
        // The gap counts towards the width: with 20 columns available, a 12-column line and one
        // space leave room for a word of 7 but not 8.
        line.append(gap).append(word);
      } else {
        flush();
        line.assign(word);
      }
      any_word = true;
      pos = word_end;
    }
    // Emits the last line of the paragraph, and also the empty line of an empty paragraph, so
    // blank lines survive.
    flush();
    if (end >= text.size()) break;
    start = end + 1;
  }
  return out;
}

std::string render_help(const CommandPath& path, bool long_help, std::size_t width) {
  const Command& command = path.leaf();
  const std::string& description = long_help && !command.long_about.empty() ? command.long_about : command.about;
  std::string out;
  if (!description.empty()) out += wrap_text(description, width, 0) + "\n\n";
  // The indent of 7 is the width of "Usage: ", so continued lines start under the program name.
  out += wrap_text(usage_line(path), width, 7) + "\n";

  const std::vector<Section> sections = sections_of(path, long_help);
  // Subcommands line up among themselves; arguments and options share one column.
  std::size_t longest_command = 0;
  std::size_t longest_arg = 0;
  for (const Section& section : sections) {
    // A reference, so the loop below updates whichever of the two maxima belongs to this section.
    std::size_t& longest = section.is_commands ? longest_command : longest_arg;
    for (const Entry& entry : section.entries) longest = std::max(longest, columns(entry.spec));
  }
  for (const Section& section : sections) {
    // With a longest spec of 30 the texts start at column 2 + 30 + 2 = 34. At width 80 that is
    // within half (40) and they go beside the specs; at width 60 it exceeds 30 and they go below.
    const std::size_t help_column = kIndent + (section.is_commands ? longest_command : longest_arg) + kGap;
    // Beside the specs while that leaves room for the texts; otherwise each text below its spec.
    const bool next_line = help_column > width / 2;
    out += "\n" + section.heading + "\n";
    for (const Entry& entry : section.entries) {
      std::string line = std::string(kIndent, ' ') + entry.spec;
      if (!entry.help.empty()) {
        if (next_line) {
          // The first line's indent is written here because `wrap_text` leaves that line
          // unindented.
          line += "\n" + std::string(kNextLineIndent, ' ') + wrap_text(entry.help, width, kNextLineIndent);
        } else {
          // Cannot go below `kGap`, since no spec in the section is longer than the longest one
          // measured. A 10-column spec beside a longest of 30 gets 34 - 2 - 10 = 22 spaces.
          line += std::string(help_column - kIndent - columns(entry.spec), ' ') + wrap_text(entry.help, width, help_column);
        }
      }
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace tevla::cli
