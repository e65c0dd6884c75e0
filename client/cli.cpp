/*
 * Turns the process's argument list into a typed `Args` record. The command tree is declared as
 * data, `cli::match_command_line` matches the words against it, and `args_of` then converts the
 * resulting texts into fields. The two halves are tied together by the argument id strings alone:
 * an id must be spelled the same where an argument is declared and where its value is read. Value
 * parsers attached to the arguments do the checking, so the conversion step relies on them and
 * reports no errors. `parse_args` adds the terminal width, the printing and the process exit
 * around this.
 */
#include "client/cli.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "client/cli/command_tree.h"
#include "client/cli/parser.h"
#include "client/cli/value_parsers.h"
#include "client/process_exit.h"
#include "client/version.h"
#include "tevla/build_settings.h"

namespace tevla {
namespace {

using cli::Arg;
using cli::Command;
using cli::Matches;

// Both the cap on the help width and the fallback when no width can be found, so a 200-column
// terminal still gets 100-column text.
constexpr std::size_t kMaxHelpWidth = 100;

// Adapts a parser with a typed result to `ValueParser`: the parse serves as a check, its result is
// dropped and the text is kept as typed. Code that needs the typed value has to parse the text
// again, as `args_of` does for basic auth.
template <class T>
cli::ValueParser as_text_parser(Result<T> (*parse)(std::string_view)) {
  return [parse](std::string_view text) -> Result<std::string> {
    auto parsed = parse(text);
    if (!parsed.ok()) return std::move(parsed).error();
    return std::string(text);
  };
}

// `low` is the smallest port passed as acceptable, with 65535 as the upper bound. The number is
// written back with `to_string`, so `port_of` later reads plain decimal digits whatever form was
// typed.
cli::ValueParser port_parser(std::uint16_t low) {
  return [low](std::string_view text) -> Result<std::string> {
    TEVLA_TRY(const std::uint16_t port, parse_port_value(text, low, 65535));
    return std::to_string(port);
  };
}

// Leaves `value_name` empty, which is what makes `takes_value()` false.
Arg flag(std::string id, std::string long_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.help = std::move(help);
  return arg;
}

// Pass 0 as `short_name` for an option that has the long form only. `value_name` must not be
// empty, or the argument would count as a flag.
Arg option(std::string id, std::string long_name, char short_name, std::string value_name, std::string help) {
  Arg arg = flag(std::move(id), std::move(long_name), std::move(help));
  arg.short_name = short_name;
  arg.value_name = std::move(value_name);
  return arg;
}

// Sets neither a long nor a short name, because `Arg::positional()` recognises a positional by
// their absence.
Arg positional(std::string id, std::string value_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

// The port stays optional because `required` is left false, and the lower bound of 0 lets port 0
// through, unlike the inspector port.
Arg port_positional(std::string help) {
  Arg arg = positional("port", "PORT", std::move(help));
  arg.parser = port_parser(0);
  return arg;
}

// `suffix` is added straight after the closing bracket of the help text, so it has to bring its
// own punctuation, as in ", gives a stable URL".
Arg subdomain_option(const std::string& suffix) {
  Arg arg = option("subdomain", "subdomain", 'd', "SUBDOMAIN",
                   "Tunnel name within your project, e.g. `api` for api--<project>." +
                       std::string(build::kPublicTunnelDomain) + " (PRO plan only)" + suffix);
  arg.parser = as_text_parser<std::string>(&parse_tunnel_name_value);
  return arg;
}

Arg project_option() {
  Arg arg = option("project", "project", 0, "PROJECT",
                   "Project to open the tunnel in, for this run only (see `tevla project`)");
  // The parser's own result is what gets stored, so the normalised name reaches the record; the
  // subdomain, by contrast, keeps its typed form.
  arg.parser = [](std::string_view text) { return parse_project_name_value(text); };
  return arg;
}

Arg server_option() {
  Arg arg = option("server", "server", 's', "SERVER", "Server address (default: " + default_relay_address() + ")");
  // Serves the help text; the value used when the option is absent comes from `server_of`.
  arg.shown_default = default_relay_address();
  return arg;
}

Arg api_key_option() { return option("api_key", "api-key", 'a', "API_KEY", "API key (or set TEVLA_API_KEY env var)"); }

Arg no_log_flag() { return flag("no_log", "no-log", "Disable request logging in terminal"); }
Arg qr_flag() { return flag("qr", "qr", "Show QR code for the tunnel URL (useful for mobile testing)"); }
Arg skip_update_flag() {
  return flag("skip_update_check", "skip-update-check",
              "Do not act on update information (use if you cannot upgrade right now). Also honoured via "
              "TEVLA_SKIP_UPDATE_CHECK");
}

// Appends to the caller's list, so these options come last in the command's own help entries. The
// ids must match those read in `observe_of`.
void add_observe_options(std::vector<Arg>& args) {
  Arg no_inspect = flag("no_inspect", "no-inspect", "Disable the local inspector (the banner prints its URL when it runs)");
  // Each of the two arguments names the other, so the conflict is declared from both sides.
  // `ObserveOpts` depends on the pair never being given together.
  no_inspect.conflicts_with = {"inspect_port"};
  Arg inspect_port = option("inspect_port", "inspect-port", 0, "INSPECT_PORT", "Port for the local inspector (default: 4040)");
  inspect_port.parser = port_parser(1);
  inspect_port.conflicts_with = {"no_inspect"};
  Arg log_file = option("log_file", "log-file", 0, "PATH", "Append one JSON object per request to a file");
  // A file name on the platform may hold bytes that are not UTF-8, so the path is exempt from that
  // requirement.
  log_file.any_bytes = true;
  args.push_back(std::move(no_inspect));
  args.push_back(std::move(inspect_port));
  args.push_back(flag("log_json", "log-json", "Write one JSON object per request to stdout"));
  args.push_back(std::move(log_file));
}

// The order of the `push_back` calls is the order in which help lists the arguments.
Command http_command() {
  Command http{"http", "Start an HTTP tunnel", "Start an HTTP tunnel\n\nExample: tevla http 3000", {}, {}, false, ""};
  http.args.push_back(port_positional("Local port to forward (e.g., 3000)"));
  http.args.push_back(subdomain_option(""));
  http.args.push_back(project_option());
  http.args.push_back(server_option());
  http.args.push_back(api_key_option());
  http.args.push_back(no_log_flag());
  Arg header = option("headers", "header", 0, "NAME: VALUE",
                      "Inject custom response headers (can be specified multiple times) Example: --header "
                      "\"Access-Control-Allow-Origin: *\"");
  // Lets `args_of` collect each occurrence with `all`; `value` would return just the last one.
  header.repeatable = true;
  http.args.push_back(std::move(header));
  Arg allow_ip = option("allow_ip", "allow-ip", 0, "ALLOW_IP",
                        "Allow only specific IPs/CIDRs to access the tunnel (PRO only) Example: --allow-ip "
                        "1.2.3.4,10.0.0.0/24");
  allow_ip.repeatable = true;
  allow_ip.value_delimiter = ',';
  allow_ip.parser = [](std::string_view text) { return parse_allow_ip_value(text); };
  http.args.push_back(std::move(allow_ip));
  Arg basic_auth = option("basic_auth", "basic-auth", 0, "USER:PASS",
                          "Protect the tunnel with HTTP Basic Auth (PRO only) Example: --basic-auth demo:blanket58");
  basic_auth.parser = as_text_parser<BasicAuthCreds>(&parse_basic_auth_value);
  http.args.push_back(std::move(basic_auth));
  http.args.push_back(qr_flag());
  http.args.push_back(skip_update_flag());
  add_observe_options(http.args);
  return http;
}

Command ai_command() {
  const std::string about = "Expose a local AI model (Ollama, LM Studio, …) — authenticated by default";
  // The example holds runs of spaces on purpose: `wrap_text` keeps them between words that stay on
  // one line.
  Command ai{"ai", about,
             about + "\n\nExample: tevla ai            # Ollama on :11434 tevla ai 1234       # LM Studio",
             {}, {}, false, ""};
  // The default named here is text for the user; an absent port stays absent in the record.
  ai.args.push_back(port_positional("Local port (default: 11434, Ollama)"));
  ai.args.push_back(option("token", "token", 0, "TOKEN",
                           "Auth token clients must send as `Authorization: Bearer <token>`. If omitted, a random "
                           "token is generated and printed"));
  ai.args.push_back(subdomain_option(", gives a stable URL"));
  ai.args.push_back(project_option());
  ai.args.push_back(server_option());
  ai.args.push_back(api_key_option());
  ai.args.push_back(no_log_flag());
  ai.args.push_back(qr_flag());
  ai.args.push_back(skip_update_flag());
  add_observe_options(ai.args);
  return ai;
}

// The command does nothing without a subcommand, hence `subcommand_required`. `args_of` counts on
// that when it follows the nested matches pointer.
Command config_command() {
  Command add{"add-authtoken", "Add authentication token",
              "Add authentication token\n\nExample: tevla config add-authtoken YOUR_API_KEY", {}, {}, false, ""};
  Arg token = positional("token", "TOKEN", "");
  token.required = true;
  add.args.push_back(std::move(token));
  Command config{"config", "Configure tevla settings", "", {}, {std::move(add)}, true, ""};
  return config;
}

Command project_command() {
  Command project{"project", "Choose the project new tunnels open in",
                  "Choose the project new tunnels open in\n\nExample: tevla project brevora", {}, {}, false, ""};
  // Left optional: without a slug the record holds none, which is distinct from any typed name.
  Arg slug = positional("slug", "SLUG", "Project to make active; omit it to choose from a list");
  slug.parser = [](std::string_view text) { return parse_project_name_value(text); };
  project.args.push_back(std::move(slug));
  project.args.push_back(server_option());
  project.args.push_back(api_key_option());
  return project;
}

// The whole command tree, in the order help shows it.
Command build_command_line() {
  // A subcommand is required here too, which `args_of` relies on. The non-empty version gives the
  // root its `-V` entry in help.
  Command root{"tevla", "tevla: Expose your local server to the internet",
               "tevla: Expose your local server to the internet\n\nCreate secure tunnels to expose your localhost "
               "services to a public URL for testing webhooks, sharing demos, etc.",
               {}, {}, true, std::string(kVersion)};
  Arg verbose = flag("verbose", "verbose", "Print diagnostic output (for support: run with -v and send the output)");
  verbose.short_name = 'v';
  // Accepts the flag after a subcommand as well, as in `tevla http -v`; `args_of` reads it from
  // the root matches in either case.
  verbose.global = true;
  root.args.push_back(std::move(verbose));
  root.subcommands.push_back(http_command());
  root.subcommands.push_back(ai_command());
  root.subcommands.push_back(config_command());
  root.subcommands.push_back(Command{"update", "Update tevla to the latest version", "", {}, {}, false, ""});
  Command login{"login", "Sign this machine in through your browser", "", {}, {}, false, ""};
  login.args.push_back(flag("no_browser", "no-browser", "Print the URL and code without opening a browser"));
  root.subcommands.push_back(std::move(login));
  root.subcommands.push_back(project_command());
  return root;
}

// Values below were checked by their parsers, so conversions here cannot fail.
std::optional<std::uint16_t> port_of(const Matches& m, const std::string& id) {
  // An absent port gives nullopt, so "not given" stays distinct from an explicit 0.
  auto text = m.value(id);
  if (!text) return std::nullopt;
  unsigned value = 0;
  // The result code can be ignored because the text is what `port_parser` wrote: decimal digits
  // for a number up to 65535, which also makes the cast below lossless.
  std::from_chars(text->data(), text->data() + text->size(), value);
  return static_cast<std::uint16_t>(value);
}

ObserveOpts observe_of(const Matches& m) {
  ObserveOpts observe;
  observe.no_inspect = m.has("no_inspect");
  observe.inspect_port = port_of(m, "inspect_port");
  observe.log_json = m.has("log_json");
  if (auto path = m.value("log_file")) observe.log_file = std::filesystem::path(*path);
  return observe;
}

std::string server_of(const Matches& m) { return m.value("server").value_or(default_relay_address()); }


// The fields that `http` and `ai` share.
template <class Tunnel>
void fill_tunnel_fields(Tunnel& tunnel, const Matches& m) {
  // The template needs `Http` and `Ai` to keep the same field names, and both commands to declare
  // the same ids. A mismatched id raises no error: the lookup just reports the argument as absent.
  tunnel.port = port_of(m, "port");
  tunnel.subdomain = m.value("subdomain");
  tunnel.project = m.value("project");
  tunnel.server = server_of(m);
  tunnel.api_key = m.value("api_key");
  tunnel.no_log = m.has("no_log");
  tunnel.qr = m.has("qr");
  tunnel.skip_update_check = m.has("skip_update_check");
  tunnel.observe = observe_of(m);
}

// Expects matches of a complete command line, with a subcommand chosen at every level that
// requires one.
Args args_of(const Matches& root) {
  Args args;
  args.verbose = root.has("verbose");
  // Not null, because the root command is declared with `subcommand_required`.
  const Matches& m = *root.subcommand;
  if (root.subcommand_name == "http") {
    Commands::Http http;
    fill_tunnel_fields(http, m);
    http.headers = m.all("headers");
    http.allow_ip = m.all("allow_ip");
    // Parsing again is sound because the same text already passed the same function during
    // matching, so `value()` has a result to return.
    if (auto creds = m.value("basic_auth")) http.basic_auth = parse_basic_auth_value(*creds).value();
    args.command = std::move(http);
  } else if (root.subcommand_name == "ai") {
    Commands::Ai ai;
    fill_tunnel_fields(ai, m);
    ai.token = m.value("token");
    args.command = std::move(ai);
  } else if (root.subcommand_name == "config") {
    // The nested name is not examined because `add-authtoken` is the only subcommand of `config`.
    // Adding another one means choosing by name here.
    args.command = Commands::Config{ConfigCommands::AddAuthtoken{m.subcommand->value("token").value_or("")}};
  } else if (root.subcommand_name == "update") {
    args.command = Commands::Update{};
  } else if (root.subcommand_name == "login") {
    args.command = Commands::Login{m.has("no_browser")};
  } else {
    // Reached by every name not tested above, so a new subcommand needs its own branch before this
    // one or it would be run as `project`.
    args.command = Commands::Project{m.value("slug"), server_of(m), m.value("api_key")};
  }
  return args;
}

// Tries `COLUMNS`, then the terminal itself, then the fallback. The result lies between 1 and 100.
std::size_t terminal_width() {
  if (const char* env = std::getenv("COLUMNS")) {
    std::size_t columns = 0;
    const std::string_view text(env);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), columns);
    // The whole text must be a positive number: "80" gives 80 and "120" gives 100, while "80x",
    // "0" and an empty text fall through to the terminal query.
    if (ec == std::errc() && end == text.data() + text.size() && columns > 0) return std::min(columns, kMaxHelpWidth);
  }
  // Standard error is tried second, so the width is still found when help is piped and standard
  // output is no terminal.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    winsize size{};
    // A terminal may report zero columns when its size is unknown; that counts as no answer.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return std::min<std::size_t>(size.ws_col, kMaxHelpWidth);
  }
  return kMaxHelpWidth;
}

}  // namespace

std::string default_relay_address() { return std::string(build::kRelayHost) + ":4433"; }

ParseOutcome parse_command_line(const std::vector<std::string>& argv, std::size_t help_width) {
  // Built on the first call and kept for the life of the process. Initialisation of a local static
  // is thread-safe, and the tree is const afterwards.
  static const cli::Command root = build_command_line();
  cli::MatchOutcome outcome = cli::match_command_line(root, argv, help_width);
  if (auto* exit = std::get_if<cli::EarlyExit>(&outcome)) return ParseExit{exit->status, exit->out, exit->err};
  return args_of(std::get<Matches>(outcome));
}

Args parse_args(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  ParseOutcome outcome = parse_command_line(arguments, terminal_width());
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const auto& exit = std::get<ParseExit>(outcome);
  // Written by length rather than as a format string, so a percent sign in the text is harmless.
  // An empty text writes nothing.
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  // Must not return, since there is no `Args` to hand back on this path.
  exit_process(exit.status);
}

}  // namespace tevla
