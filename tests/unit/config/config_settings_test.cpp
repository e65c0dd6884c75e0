/*
 * Checks how a command-line flag and a configured value combine into one setting, for basic auth
 * and for the subdomain. In both the flag wins, then the configuration, then a default. They
 * differ in strictness: a configured credential pair must be valid even when it is not used, while
 * a configured subdomain is passed on unchecked.
 */
#include "common/config/config_settings.h"

#include <gtest/gtest.h>

#include "common/validate.h"

namespace tevla {
namespace {

// The text splits at the first colon, so "demo:pass:with:colons" gives the user "demo" and the
// password "pass:with:colons".
TEST(ResolveBasicAuth, FlagThenConfigThenNone) {
  const BasicAuthCreds flag{"flaguser", "flagpass"};
  struct Case {
    std::optional<BasicAuthCreds> flag;
    std::optional<std::string> config;
    std::optional<BasicAuthCreds> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {flag, std::nullopt, flag},
      {flag, "demo:blanket58", flag},
      {std::nullopt, "demo:blanket58", BasicAuthCreds{"demo", "blanket58"}},
      {std::nullopt, "demo:pass:with:colons", BasicAuthCreds{"demo", "pass:with:colons"}},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_basic_auth(c.flag, c.config);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message();
    EXPECT_EQ(*resolved, c.expected);
  }
}

TEST(ResolveBasicAuth, BrokenConfigValueFailsEvenWithTheFlag) {
  // Runs each broken value without and with a flag, since a valid flag must not hide the error.
  for (const auto& flag : {std::optional<BasicAuthCreds>{}, std::optional<BasicAuthCreds>{{"flaguser", "flagpass"}}}) {
    for (const std::string config : {"demo", "demo:", "de:longpassword"}) {
      auto resolved = resolve_basic_auth(flag, config);
      ASSERT_FALSE(resolved.ok()) << config;
      // The expected text is built from the parser's own message, so that wording can change
      // without breaking this test; only the prefix and the hint are fixed here.
      auto rule = parse_basic_auth(config);
      ASSERT_FALSE(rule.ok());
      if (config == "demo") {
        EXPECT_NE(rule.error().message().find("no ':'"), std::string::npos);
      }
      EXPECT_EQ(resolved.error().message(),
                "invalid basic_auth in ~/.tevla/config.yaml: " + rule.error().message() +
                    "\n  Expected USER:PASS, for example: basic_auth: \"demo:blanket58\"");
    }
  }
}

// The intent records where the name came from: a flag becomes a claim, a configured name only a
// preference.
TEST(ChooseSubdomainIntent, FlagThenConfigThenAssign) {
  using protocol::SubdomainIntent;
  struct Case {
    std::optional<std::string> flag;
    std::optional<std::string> config;
    SubdomainIntent expected;
  };
  const Case cases[] = {
      {"from-flag", "from-config", SubdomainIntent::claim("from-flag")},
      {"from-flag", std::nullopt, SubdomainIntent::claim("from-flag")},
      {std::nullopt, "from-config", SubdomainIntent::prefer("from-config")},
      // The configured name goes to the relay as written, even when it breaks the name rule.
      {std::nullopt, "Not_A--Valid-Name!", SubdomainIntent::prefer("Not_A--Valid-Name!")},
      {std::nullopt, std::nullopt, SubdomainIntent::assign()},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_subdomain_intent(c.flag, c.config), c.expected);
}

}  // namespace
}  // namespace tevla
