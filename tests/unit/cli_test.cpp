/*
 * Runs whole command lines through the parser and compares the resulting records, then checks the
 * wrapping of help text. A parse ends in one of two ways, as filled arguments or as an exit with a
 * status and error text, and the helpers unpack the first and report the second as a test failure.
 * Tests that expect an exit call the parser directly.
 */
#include "client/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cli/help.h"

namespace tevla {
namespace {

// Puts a program path in front, because the parser takes the full argument vector with the program
// name at index 0.
std::vector<std::string> line(std::initializer_list<const char*> args) {
  std::vector<std::string> out{"/usr/local/bin/tevla"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Args parsed(std::initializer_list<const char*> args) {
  ParseOutcome outcome = parse_command_line(line(args), 100);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    // ASSERT macros need a function returning void, so the failure is recorded without stopping
    // and the caller goes on with a default record.
    ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Args>(outcome);
}

// A different command gives a default record without a failure of its own, so the caller's
// comparisons have to catch it.
Commands::Http http_of(std::initializer_list<const char*> args) {
  Args a = parsed(args);
  return std::holds_alternative<Commands::Http>(a.command) ? std::get<Commands::Http>(a.command) : Commands::Http{};
}

TEST(CommandLine, HttpDefaults) {
  Commands::Http expected;
  // The server is the one field set by hand; the rest must equal the record's own defaults.
  expected.server = default_relay_address();
  EXPECT_EQ(http_of({"http"}), expected);
  EXPECT_EQ(default_relay_address(), "127.0.0.1:4433");
}

TEST(CommandLine, HttpValuesReachTheRecord) {
  // The repeatable options differ: a comma splits --allow-ip but not --header, and the space after
  // that comma stays in the entry. Nothing checks the header text at this stage, so "bad header"
  // passes through. The project is trimmed and put in lower case, and the credentials split at the
  // first colon only.
  const Commands::Http http = http_of({"http", "0", "-d", "my-app", "--project", " Team-A ", "-s", "relay:1",
                                       "--api-key=", "--no-log", "--header", "A: 1", "--header", "B: x,y",
                                       "--header", "bad header", "--allow-ip", "1.2.3.4, 10.0.0.0/24",
                                       "--allow-ip", "::1", "--basic-auth", "demo:pa:ss:word", "--qr",
                                       "--skip-update-check", "--inspect-port", "+4041", "--log-json",
                                       "--log-file", "out.jsonl"});
  EXPECT_EQ(http.port, 0);
  EXPECT_EQ(http.subdomain, "my-app");
  EXPECT_EQ(http.project, "team-a");
  EXPECT_EQ(http.server, "relay:1");
  EXPECT_EQ(http.api_key, "");
  EXPECT_TRUE(http.no_log);
  EXPECT_EQ(http.headers, (std::vector<std::string>{"A: 1", "B: x,y", "bad header"}));
  EXPECT_EQ(http.allow_ip, (std::vector<std::string>{"1.2.3.4", " 10.0.0.0/24", "::1"}));
  EXPECT_EQ(http.basic_auth, (BasicAuthCreds{"demo", "pa:ss:word"}));
  EXPECT_TRUE(http.qr);
  EXPECT_TRUE(http.skip_update_check);
  EXPECT_EQ(http.observe.inspect_port, 4041);
  EXPECT_TRUE(http.observe.log_json);
  EXPECT_FALSE(http.observe.no_inspect);
  EXPECT_EQ(http.observe.log_file, std::filesystem::path("out.jsonl"));
}

// The "--" lets "-key" through as a value instead of an option. Verbose may stand before or after
// the subcommand and may be repeated, and "-sx:1" carries its value without a space.
TEST(CommandLine, OtherCommands) {
  struct Case {
    std::vector<std::string> args;
    Args expected;
  };
  Commands::Ai ai;
  ai.port = 1234;
  ai.token = "";
  ai.server = default_relay_address();
  ai.observe.no_inspect = true;
  const Case cases[] = {
      {line({"ai", "1234", "--token", "", "--no-inspect"}), Args{false, ai}},
      {line({"-v", "config", "add-authtoken", "-v", "--", "-key"}),
       Args{true, Commands::Config{ConfigCommands::AddAuthtoken{"-key"}}}},
      {line({"update", "-vv"}), Args{true, Commands::Update{}}},
      {line({"login", "--no-browser"}), Args{false, Commands::Login{true}}},
      {line({"login"}), Args{false, Commands::Login{false}}},
      {line({"project"}), Args{false, Commands::Project{std::nullopt, default_relay_address(), std::nullopt}}},
      {line({"project", " Beta ", "-a", "k", "-sx:1"}), Args{false, Commands::Project{"beta", "x:1", "k"}}},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = parse_command_line(c.args, 100);
    // The streamed part is evaluated only when the assertion fails, and only then does the outcome
    // hold an exit to read.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<ParseExit>(outcome).err;
    EXPECT_EQ(std::get<Args>(outcome), c.expected) << c.args[1];
  }
}

// A path may hold bytes that are not UTF-8, so the log file keeps them unchanged, while a header
// with the same byte ends the parse with status 2.
TEST(CommandLine, LogFileTakesAnyBytesOtherValuesMustBeUtf8) {
  ParseOutcome path = parse_command_line({"tevla", "http", "--log-file", "out-\xff.log"}, 100);
  ASSERT_TRUE(std::holds_alternative<Args>(path));
  EXPECT_EQ(std::get<Commands::Http>(std::get<Args>(path).command).observe.log_file,
            std::filesystem::path("out-\xff.log"));
  ParseOutcome text = parse_command_line({"tevla", "http", "--header", "X: \xff"}, 100);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(text));
  EXPECT_EQ(std::get<ParseExit>(text).status, 2);
}

// Only the last component of the program path appears in the usage line, so /opt/bin/tv is shown
// as tv.
TEST(CommandLine, UsageLinesNameTheProgramAsStarted) {
  ParseOutcome outcome = parse_command_line({"/opt/bin/tv", "http", "--bogus"}, 100);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  EXPECT_NE(std::get<ParseExit>(outcome).err.find("Usage: tv http [OPTIONS] [PORT]"), std::string::npos);
}

// The indent reduces the room for text and is added to continuation lines, not to the first or to
// blank ones. Width 33 less indent 10 leaves 23 columns: four words take 19, a fifth would need
// 24, so the line breaks before "eeee".
TEST(HelpWrap, KeepsWordsAndIndents) {
  struct Case {
    std::string text;
    std::size_t width;
    std::size_t indent;
    std::string expected;
  };
  const Case cases[] = {
      {"aa bb cc", 25, 20, "aa bb cc"},                          // narrow space falls back to 20 columns
      {"aaaa bbbb cccc dddd eeee ffff", 33, 10, "aaaa bbbb cccc dddd\n          eeee ffff"},
      {"x\n\ny", 80, 4, "x\n\n    y"},
      {"ai            # one", 80, 0, "ai            # one"},     // inner runs of spaces are kept
      {"…… ——", 22, 0, "…… ——"},                               // counted in characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(cli::wrap_text(c.text, c.width, c.indent), c.expected) << c.text;
}

}  // namespace
}  // namespace tevla
