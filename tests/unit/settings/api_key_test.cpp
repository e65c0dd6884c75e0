/*
 * An API key is chosen from the flag, then the environment, then the config, and with none of them
 * the error lists all three ways. api_key_from gets the environment value as an argument, while
 * resolve_api_key looks at TEVLA_API_KEY itself, so its test has to set and clear the variable.
 */
#include "client/settings/api_key.h"

#include <gtest/gtest.h>

namespace tevla {
namespace {

TEST(ApiKeyFrom, FlagThenEnvironmentEvenEmpty) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt flag;
    const char* env;
    Opt expected;
  };
  const Case cases[] = {
      {"from-flag", "from-env", "from-flag"},
      {"", "from-env", ""},  // an empty flag still counts as given
      {std::nullopt, "from-env", "from-env"},
      {std::nullopt, "", ""},  // an empty variable counts as set
      {std::nullopt, nullptr, std::nullopt},
      {std::nullopt, "\xff\xfe", std::nullopt},  // not valid Unicode: as if unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_key_from(c.flag, c.env), c.expected) << (c.env ? c.env : "(unset)");
  }
}

TEST(ResolveApiKey, ConfigLastThenCommandText) {
  ::unsetenv("TEVLA_API_KEY");
  // The variable was cleared first, or a key in the caller's environment would win over "cfg".
  EXPECT_EQ(resolve_api_key(std::nullopt, "cfg", ApiKeyCommand::Http).value(), "cfg");
  EXPECT_EQ(resolve_api_key("flag", "cfg", ApiKeyCommand::Http).value(), "flag");
  ::setenv("TEVLA_API_KEY", "", 1);
  // A variable that is set but empty still beats the config, so the result is "" and not "cfg".
  EXPECT_EQ(resolve_api_key(std::nullopt, "cfg", ApiKeyCommand::Ai).value(), "");
  ::unsetenv("TEVLA_API_KEY");

  struct Case {
    ApiKeyCommand command;
    std::string first_line;
  };
  const Case cases[] = {
      {ApiKeyCommand::Http, "  1. CLI flag: tevla http 3000 --api-key YOUR_KEY"},
      {ApiKeyCommand::Ai, "  1. CLI flag: tevla ai 11434 --api-key YOUR_KEY"},
      {ApiKeyCommand::Project, "  1. CLI flag: tevla project --api-key YOUR_KEY"},
  };
  // The variable must be unset again by now: its empty value would count as a key and no error
  // would come.
  for (const auto& c : cases) {
    const auto result = resolve_api_key(std::nullopt, std::nullopt, c.command);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "API key required. Use one of:\n" + c.first_line +
                  "\n  2. Environment: set TEVLA_API_KEY=YOUR_KEY\n  3. Config file: tevla config add-authtoken YOUR_KEY");
  }
}

}  // namespace
}  // namespace tevla
