/*
 * Turns an argument list into a record of matched values or an early exit carrying the text to
 * print. One Matcher makes a single pass over the tokens: step() sorts each token by its shape and
 * hands it to the option, positional or subcommand handler, and values end up in record(), which
 * checks and stores them. Handlers return an EarlyExit to stop the run at once and nullopt to go
 * on. When the tokens run out, finish() applies the rules that need the whole line, such as
 * missing arguments and conflicts.
 */
#include "client/cli/parser.h"

#include <fmt/format.h>

#include <optional>

#include "client/cli/help.h"
#include "common/utf8.h"

namespace tevla::cli {
namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Falls back to the root command's name when there is no usable argv[0]; otherwise
// "/usr/bin/tevla" becomes "tevla" and a bare name is kept as it is.
std::string program_name(const std::vector<std::string>& argv, const Command& root) {
  if (argv.empty() || argv[0].empty()) return root.name;
  const std::size_t slash = argv[0].find_last_of('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

// Jaro similarity of two texts, 0 (nothing in common) to 1 (equal).
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters pair up only within this distance of each other: half the longer length less
  // one, so 4 characters give 1. The subtraction is skipped for length 1, where 0 - 1 would wrap
  // around in an unsigned type.
  const std::size_t window = std::max(a.size(), b.size()) / 2 - (std::max(a.size(), b.size()) >= 2 ? 1 : 0);
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      // Each character of b is used once at most, so a repeated letter in a cannot match the same
      // place twice.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    // Walks the matched characters of both texts in order. Both sides have the same number of
    // matches, so the inner search for the next one in b cannot run off its end.
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // A swapped pair was counted at both of its places, hence the halving. "prot" against "port" has
  // 4 matches and 2 places out of order: (1 + 1 + (4 - 1) / 4) / 3, about 0.917, which is enough
  // for a suggestion.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// The candidate most like `typed`, when one is alike enough to suggest; empty otherwise.
std::string most_similar(const std::string& typed, const std::vector<std::string>& candidates) {
  constexpr double kThreshold = 0.8;
  std::string best;
  double best_score = kThreshold;
  for (const std::string& candidate : candidates) {
    const double score = jaro(typed, candidate);
    // Strictly greater, so a score of exactly 0.8 suggests nothing and the earlier of two equal
    // candidates wins.
    if (score > best_score) best_score = score, best = candidate;
  }
  return best;
}

// Good for one run() only, because the finished record is moved out of it. It keeps pointers into
// the command tree, which must outlive it.
class Matcher {
 public:
  Matcher(const Command& root, const std::vector<std::string>& argv, std::size_t width)
      : root_matches_(std::make_shared<Matches>()), width_(width) {
    path_.commands.push_back(&root);
    path_.bin_name = program_name(argv, root);
    // The guard matters: begin() + 1 is not valid on an empty vector.
    if (!argv.empty()) tokens_.assign(argv.begin() + 1, argv.end());
    current_ = root_matches_;
  }

  MatchOutcome run() {
    const Command& root = *path_.commands.front();
    // A bare call of a program that needs a subcommand gets the short help, with error status, in
    // place of the message from finish().
    if (tokens_.empty() && root.subcommand_required) return short_help_as_error();
    while (next_ < tokens_.size()) {
      // The cursor moves past the token before step() sees it, so a handler that wants a value
      // finds the following token at next_.
      if (auto exit = step(tokens_[next_++])) return std::move(*exit);
    }
    if (auto exit = finish()) return std::move(*exit);
    return std::move(*root_matches_);
  }

 private:
  const Command& command() const { return path_.leaf(); }

  // The usage line is built from path_ as it stands now, so it describes the deepest command
  // entered so far. Callers pass with_usage = false where the fault lies in a value or its
  // encoding and not in the shape of the line.
  EarlyExit usage_error(const std::string& message, bool with_usage = true, const std::string& tip = "") const {
    std::string err = "error: " + message + "\n\n";
    if (!tip.empty()) err += "  tip: " + tip + "\n\n";
    if (with_usage) err += wrap_text(usage_line(path_), width_, 7) + "\n\n";
    err += "For more information, try '--help'.\n";
    return EarlyExit{2, "", std::move(err)};
  }

  std::string similar_option_tip(const std::string& name) const {
    // The built-in names offered here follow long_option(): "help" is accepted everywhere,
    // "version" only where the command has a version.
    std::vector<std::string> candidates{"help"};
    if (!command().version.empty()) candidates.push_back("version");
    for (const Arg& arg : command().args) {
      if (!arg.long_name.empty()) candidates.push_back(arg.long_name);
    }
    for (const Arg* arg : path_.inherited_globals()) candidates.push_back(arg->long_name);
    const std::string best = most_similar(name, candidates);
    return best.empty() ? "" : fmt::format("a similar argument exists: '--{}'", best);
  }

  std::string similar_subcommand_tip(const std::string& name) const {
    // Without subcommands the word "help" is not special either, so nothing may be suggested.
    if (command().subcommands.empty()) return "";
    std::vector<std::string> candidates{"help"};
    for (const Command& sub : command().subcommands) candidates.push_back(sub.name);
    const std::string best = most_similar(name, candidates);
    return best.empty() ? "" : fmt::format("a similar subcommand exists: '{}'", best);
  }

  // Same text as the requested short help, but with status 2 and on standard error, since the user
  // did not ask for it.
  EarlyExit short_help_as_error() const { return EarlyExit{2, "", render_help(path_, false, width_)}; }

  // The order of the tests matters. The first "--" is swallowed and turns off option handling for
  // the rest of the line, so a second "--" is an ordinary positional. A lone "-" fails the length
  // test and is positional too.
  std::optional<EarlyExit> step(const std::string& token) {
    ++tokens_since_command_;
    if (!options_ended_ && token == "--") {
      options_ended_ = true;
      return std::nullopt;
    }
    if (!options_ended_ && token.size() > 2 && token.compare(0, 2, "--") == 0) return long_option(token);
    if (!options_ended_ && token.size() > 1 && token[0] == '-') return short_options(token);
    return positional_or_subcommand(token);
  }

  // An argument declared on the current command or, when global, on one of its ancestors.
  const Arg* find(const std::function<bool(const Arg&)>& wanted) const {
    // The command's own arguments are searched first, so a local option hides an inherited global
    // one of the same name.
    for (const Arg& arg : command().args) {
      if (!arg.positional() && wanted(arg)) return &arg;
    }
    for (const Arg* arg : path_.inherited_globals()) {
      if (wanted(*arg)) return arg;
    }
    return nullptr;
  }

  std::optional<EarlyExit> help_or_version(bool help, bool long_help) const {
    if (help) return EarlyExit{0, render_help(path_, long_help, width_), ""};
    // The name printed is the root's, while the version is that of the current command.
    return EarlyExit{0, fmt::format("{} {}\n", path_.commands.front()->name, command().version), ""};
  }

  // The next token as an option's value, unless it looks like an option itself.
  std::optional<std::string> take_value_token() {
    if (next_ >= tokens_.size()) return std::nullopt;
    const std::string& candidate = tokens_[next_];
    // A lone "-" is accepted as a value, but "-5" is not and stays unread, so the caller reports a
    // missing value. Such a value can still be attached, as in "--name=-5".
    if (candidate.size() > 1 && candidate[0] == '-') return std::nullopt;
    ++tokens_since_command_;
    return tokens_[next_++];
  }

  std::optional<EarlyExit> long_option(const std::string& token) {
    const std::size_t equals = token.find('=');
    // Only the first "=" splits, so the value may contain more of them: "--port=80" has it at
    // index 6, giving the four characters "port" and the value "80".
    const std::string name = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const std::optional<std::string> inline_value =
        equals == std::string::npos ? std::nullopt : std::optional<std::string>(token.substr(equals + 1));
    // Only the name is checked here; record() judges the value, because some arguments accept
    // arbitrary bytes.
    if (!utf8::is_valid(name)) return usage_error(std::string(kInvalidUtf8), false);
    const bool help = name == "help";
    // Built-in names are handled before the declared arguments are searched. "version" on a
    // command without a version falls through to that search.
    if (help || (name == "version" && !command().version.empty())) {
      if (inline_value) {
        return usage_error(
            fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *inline_value, name));
      }
      return help_or_version(help, help);
    }
    const Arg* arg = find([&](const Arg& a) { return a.long_name == name; });
    if (!arg) return usage_error(fmt::format("unexpected argument '--{}' found", name), true, similar_option_tip(name));
    if (!arg->takes_value()) {
      if (inline_value) {
        return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, arg->display()));
      }
      return record(*arg, "");
    }
    // An inline value counts even when empty: "--name=" supplies an empty string and does not
    // consume the next token.
    std::optional<std::string> value = inline_value ? inline_value : take_value_token();
    if (!value) return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg->display()));
    return record(*arg, *value);
  }

  // Reads a group from left to right. Flags are recorded one by one, and the first option that
  // takes a value claims the rest of the token: with a flag v and a valued p, "-vp80" gives p the
  // value "80", as does "-vp=80". If nothing follows the letter, the next token is tried.
  std::optional<EarlyExit> short_options(const std::string& token) {
    for (std::size_t i = 1; i < token.size(); ++i) {
      const char c = token[i];
      if (c == 'h') return help_or_version(true, false);
      if (c == 'V' && !command().version.empty()) return help_or_version(false, false);
      const Arg* arg = find([&](const Arg& a) { return a.short_name == c; });
      if (!arg) {
        // Validity is tested only once a lookup fails, since the tail of a group may be the raw
        // bytes of a value.
        if (!utf8::is_valid(token)) return usage_error(std::string(kInvalidUtf8), false);
        // Name the whole rest of the group when it does not start as a known character.
        const std::string shown = i == 1 ? token.substr(1) : token.substr(i, 1);
        // True for tokens such as "-80", which were probably meant as a negative number; the tip
        // then shows "-- -80".
        const bool number = token.find_first_not_of("0123456789", 1) == std::string::npos;
        return usage_error(fmt::format("unexpected argument '-{}' found", shown), true,
                           number ? fmt::format("to pass '{}' as a value, use '-- {}'", token, token) : "");
      }
      if (!arg->takes_value()) {
        if (auto exit = record(*arg, "")) return exit;
        continue;
      }
      std::string rest = token.substr(i + 1);
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      std::optional<std::string> value = i + 1 < token.size() ? std::optional<std::string>(rest) : take_value_token();
      if (!value) return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg->display()));
      return record(*arg, *value);
    }
    return std::nullopt;
  }

  std::optional<EarlyExit> positional_or_subcommand(const std::string& token) {
    // While options are still open, a command with subcommands reads every bare word as a
    // subcommand name. Its own positionals can be reached only after "--".
    if (!command().subcommands.empty() && !options_ended_) {
      if (!utf8::is_valid(token)) return usage_error(std::string(kInvalidUtf8), false);
      if (token == "help") return help_subcommand();
      const Command* sub = command().find_subcommand(token);
      if (!sub) return usage_error(fmt::format("unrecognized subcommand '{}'", token), true, similar_subcommand_tip(token));
      enter(*sub);
      return std::nullopt;
    }
    const Arg* arg = nullptr;
    std::size_t seen = 0;
    // Finds the positional whose turn it is, in declaration order.
    for (const Arg& candidate : command().args) {
      if (!candidate.positional()) continue;
      if (seen++ == positional_index_) {
        arg = &candidate;
        break;
      }
    }
    if (!arg) {
      if (!utf8::is_valid(token)) return usage_error(std::string(kInvalidUtf8), false);
      return usage_error(fmt::format("unexpected argument '{}' found", token));
    }
    // A repeatable positional keeps its turn and so takes all the remaining words; one declared
    // after it would never be filled.
    if (!arg->repeatable) ++positional_index_;
    return record(*arg, token);
  }

  // Links a fresh record under the current one and makes it current. The list of given arguments
  // and the positional turn start over, so repetition and conflicts are judged within one command.
  void enter(const Command& sub) {
    auto matches = std::make_shared<Matches>();
    current_->subcommand_name = sub.name;
    current_->subcommand = matches;
    current_ = matches;
    path_.commands.push_back(&sub);
    given_.clear();
    positional_index_ = 0;
    tokens_since_command_ = 0;
  }

  // `help [COMMAND]...`: the long help of the command named by the rest of the line; `help`
  // names the help subcommand itself, which has no subcommands of its own.
  std::optional<EarlyExit> help_subcommand() {
    // Names are pushed onto path_ without enter(), because only the rendering of help follows and
    // no values are recorded.
    while (next_ < tokens_.size()) {
      const std::string& name = tokens_[next_++];
      if (name == "-v" || name == "--verbose") continue;
      const Command* sub = command().find_subcommand(name);
      // The qualified call reaches the free function that describes the help command, not this
      // method.
      if (!sub && name == "help" && !command().subcommands.empty()) sub = &cli::help_subcommand();
      if (!sub) {
        if (!utf8::is_valid(name)) return usage_error(std::string(kInvalidUtf8), false);
        return usage_error(fmt::format("unrecognized subcommand '{}'", name), true, similar_subcommand_tip(name));
      }
      path_.commands.push_back(sub);
    }
    return help_or_version(true, true);
  }

  std::optional<EarlyExit> record(const Arg& arg, const std::string& value) {
    if (!arg.any_bytes && !utf8::is_valid(value)) return usage_error(std::string(kInvalidUtf8), false);
    // Global values go to the root record wherever they were written, so they are found in one
    // place whatever subcommand was entered.
    Matches& target = arg.global ? *root_matches_ : *current_;
    if (!arg.global && !arg.repeatable) {
      for (const Arg* given : given_) {
        if (given == &arg) return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg.display()));
      }
    }
    // Repeatable arguments are listed as well, so the conflict check in finish() sees them;
    // globals take no part in it.
    if (!arg.global) given_.push_back(&arg);
    std::vector<std::string>& slot = target.values[arg.id];
    // Stores the text returned by the argument's parser, which may differ from what was typed, or
    // the piece itself when there is no parser.
    auto check = [&](const std::string& piece) -> std::optional<EarlyExit> {
      if (!arg.parser) {
        slot.push_back(piece);
        return std::nullopt;
      }
      Result<std::string> parsed = arg.parser(piece);
      if (!parsed.ok()) {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", piece, arg.display(), parsed.error().message()), false);
      }
      slot.push_back(std::move(parsed).value());
      return std::nullopt;
    };
    if (arg.value_delimiter == 0) return check(value);
    std::size_t start = 0;
    // Checks each piece separately, so an error names only the bad one. With "," as delimiter,
    // "a,b" is cut at index 1 into "a" and "b"; "a," yields "a" and an empty piece, and an empty
    // value yields one empty piece.
    while (true) {
      const std::size_t cut = value.find(arg.value_delimiter, start);
      if (auto exit = check(value.substr(start, cut == std::string::npos ? cut : cut - start))) return exit;
      if (cut == std::string::npos) return std::nullopt;
      start = cut + 1;
    }
  }

  std::optional<EarlyExit> finish() {
    const Command& cmd = command();
    if (!cmd.subcommands.empty() && cmd.subcommand_required) {
      // Nothing followed the subcommand's name, so its short help is shown. Once another token was
      // given, even an option, the error below lists the choices.
      if (path_.commands.size() > 1 && tokens_since_command_ == 0) return short_help_as_error();
      std::string names;
      for (const Command& sub : cmd.subcommands) names += sub.name + ", ";
      names += "help";
      return usage_error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                     path_.display_name(), names));
    }
    std::string missing;
    for (const Arg& arg : cmd.args) {
      // Gathers all the missing positionals first, so that one message names them together.
      if (arg.positional() && arg.required && !current_->has(arg.id)) missing += "\n  " + arg.display();
    }
    if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing);
    for (std::size_t i = 0; i < given_.size(); ++i) {
      // Each argument is compared with those given after it, using the earlier one's list. Two
      // arguments that exclude each other in either order must therefore each list the other's id.
      for (const std::string& other_id : given_[i]->conflicts_with) {
        for (std::size_t j = i + 1; j < given_.size(); ++j) {
          if (given_[j]->id == other_id) {
            return usage_error(fmt::format("the argument '{}' cannot be used with '{}'", given_[i]->display(), given_[j]->display()));
          }
        }
      }
    }
    return std::nullopt;
  }

  CommandPath path_;
  std::vector<std::string> tokens_;
  std::size_t next_ = 0;
  // Stays on the root command's record for the whole run, while current_ moves down the chain of
  // subcommands.
  std::shared_ptr<Matches> root_matches_;
  std::shared_ptr<Matches> current_;
  std::vector<const Arg*> given_;  // once-only arguments given to the current command, in order
  std::size_t positional_index_ = 0;
  // Counts tokens after the current command's name, including values consumed by options; finish()
  // uses it to recognise a subcommand that was named and nothing more.
  std::size_t tokens_since_command_ = 0;
  bool options_ended_ = false;
  std::size_t width_;
};

}  // namespace

MatchOutcome match_command_line(const Command& root, const std::vector<std::string>& argv, std::size_t width) {
  return Matcher(root, argv, width).run();
}

}  // namespace tevla::cli
