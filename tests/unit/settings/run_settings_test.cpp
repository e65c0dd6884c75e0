/*
 * Command-line options, the config and built-in defaults are combined here into the settings of a
 * run. Where a setting has both a flag and a config value, the flag wins, and a default applies
 * when neither is present. Switches such as no_inspect work one way: they turn a feature off, and
 * leaving them out does not turn it on against the config. Values that are given but empty or zero
 * still count as given.
 */
#include "client/settings/run_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tevla {
namespace {

TEST(PortSetting, FlagThenConfigThenDefaultOrError) {
  Config config;
  const auto missing = http_port(std::nullopt, config);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Port required. Use: tevla http 3000\n  Or set default_port in ~/.tevla/config.yaml");
  // ai_port has a default of 11434 to fall back on, so it returns a plain number, while http_port
  // can fail and returns a result to unwrap.
  EXPECT_EQ(ai_port(std::nullopt, config), 11434);
  EXPECT_EQ(http_port(0, config).value(), 0);  // port 0 is a port the user gave
  // From here on the config supplies a port. It replaces both the error and the 11434 default, but
  // still yields to a port from the command line.
  config.default_port = 8080;
  EXPECT_EQ(http_port(std::nullopt, config).value(), 8080);
  EXPECT_EQ(ai_port(std::nullopt, config), 8080);
  EXPECT_EQ(http_port(3000, config).value(), 3000);
  EXPECT_EQ(ai_port(1234, config), 1234);
}

// Builds the options in one call for the case table; a field not set here keeps its default.
ObserveOpts observe_opts(bool no_inspect, std::optional<std::uint16_t> port, bool log_json,
                         std::optional<std::filesystem::path> log_file) {
  ObserveOpts opts;
  opts.no_inspect = no_inspect;
  opts.inspect_port = port;
  opts.log_json = log_json;
  opts.log_file = std::move(log_file);
  return opts;
}

TEST(ObserveSettings, InspectorSwitchAndPort) {
  struct Case {
    ObserveOpts observe;
    std::optional<bool> config_inspect;
    std::optional<std::uint16_t> config_port;
    ObserveSettings expected;
  };
  // The third expected value is true when log_json or a log_file is given; the last row has only
  // the file. In the third row the config turns the inspector off, yet its port 5000 is still
  // carried through.
  const Case cases[] = {
      {observe_opts(false, std::nullopt, false, std::nullopt), std::nullopt, std::nullopt, {true, 4040, false}},
      {observe_opts(true, std::nullopt, false, std::nullopt), true, std::nullopt, {false, 4040, false}},
      {observe_opts(false, std::nullopt, false, std::nullopt), false, 5000, {false, 5000, false}},
      {observe_opts(false, 6000, false, std::nullopt), std::nullopt, 5000, {true, 6000, false}},
      {observe_opts(false, std::nullopt, true, std::nullopt), false, std::nullopt, {false, 4040, true}},
      {observe_opts(false, std::nullopt, false, "requests.jsonl"), std::nullopt, std::nullopt, {true, 4040, true}},
  };
  for (const auto& c : cases) {
    Config config;
    config.inspect = c.config_inspect;
    config.inspect_port = c.config_port;
    EXPECT_EQ(observe_settings(c.observe, config), c.expected);
  }
}

TEST(SwitchSettings, LogRequestsAndAutoReconnect) {
  struct Case {
    bool no_log;
    std::optional<bool> config_value;
    bool log_requests;
    bool auto_reconnect;
  };
  // One config value feeds both settings. In the second row no_log overrides a config value of
  // true for logging, while auto_reconnect takes no flag and stays true.
  const Case cases[] = {
      {false, std::nullopt, true, true},
      {true, true, false, true},
      {false, false, false, false},
      {false, true, true, true},
  };
  for (const auto& c : cases) {
    Config config;
    config.log_requests = c.config_value;
    config.auto_reconnect = c.config_value;
    EXPECT_EQ(log_requests_setting(c.no_log, config), c.log_requests);
    EXPECT_EQ(auto_reconnect_setting(config), c.auto_reconnect);
  }
}

TEST(SkipUpdateCheck, FlagOrVariablePresentWithAnyValue) {
  ::unsetenv("TEVLA_SKIP_UPDATE_CHECK");
  EXPECT_FALSE(skip_update_check_from_env(false));
  EXPECT_TRUE(skip_update_check_from_env(true));
  // Presence alone decides, so "0" and "false" skip the check too, as does a byte that is not
  // valid UTF-8.
  for (const char* value : {"", "0", "false", "\xff"}) {
    ::setenv("TEVLA_SKIP_UPDATE_CHECK", value, 1);
    EXPECT_TRUE(skip_update_check_from_env(false)) << value;
  }
  ::unsetenv("TEVLA_SKIP_UPDATE_CHECK");
}

TEST(HeaderOptions, KeepOrderAndStopAtFirstFailure) {
  const auto headers = parse_header_options({"X-B: 2", "X-A: 1"});
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(*headers, (std::vector<protocol::HeaderPair>{{"X-B", "2"}, {"X-A", "1"}}));
  // The second and third values are both bad; the message must be about the second.
  const auto failed = parse_header_options({"X-A: 1", "first-bad", "Set-Cookie: x"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), R"(invalid --header "first-bad": expected "Name: Value")");
}

TEST(AiTokenSetting, FlagThenConfigThenGenerated) {
  Config config;
  config.ai_token = "configured-token-value";
  // "flag-token" has 10 characters, fewer than the 16 check_ai_token asks for, so choosing a token
  // does not check its length.
  const auto from_flag = ai_token_setting("flag-token", config);
  EXPECT_EQ(from_flag.token, "flag-token");
  EXPECT_FALSE(from_flag.generated);
  const auto from_config = ai_token_setting(std::nullopt, config);
  EXPECT_EQ(from_config.token, "configured-token-value");
  EXPECT_FALSE(from_config.generated);
  const auto generated = ai_token_setting(std::nullopt, Config{});
  EXPECT_TRUE(generated.generated);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(generated.token.rfind("tv_ai_", 0), 0u);
  EXPECT_EQ(ai_token_setting("", Config{}).token, "");  // an empty --token is given, not absent
}

}  // namespace
}  // namespace tevla
