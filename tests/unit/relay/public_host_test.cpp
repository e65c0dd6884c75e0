/*
 * Checks how a tunnel's public address is built and how a Host field is taken apart again into
 * tunnel name and project. Both directions use the form name--project.domain, so they must agree
 * on the separator. A Host that does not fit gives an empty result.
 */
#include "relay/public_host.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevla::relay {
namespace {

TEST(PublicHost, Url) {
  EXPECT_EQ(public_url("blue", "team-a", "localhost", 8080), "http://blue--team-a.localhost:8080");
  // Port 80 is the default for http and is left out.
  EXPECT_EQ(public_url("blue", "team-a", "t.example", 80), "http://blue--team-a.t.example");
}

TEST(PublicHost, ParseHostField) {
  struct Case {
    const char* host;
    const char* name;  // null: no tunnel
    const char* project;
  };
  // A single dash may stand inside a name, as in my-app--alpha, but a second double dash makes the
  // split ambiguous and is refused.
  const std::vector<Case> cases = {
      {"blue--team-a.localhost", "blue", "team-a"},
      {"blue--team-a.localhost:8080", "blue", "team-a"},
      {"Blue--Team-A.LOCALHOST", "blue", "team-a"},
      {"blue--team-a.localhost.", "blue", "team-a"},
      {"my-app--alpha.localhost", "my-app", "alpha"},
      {"localhost", nullptr, nullptr},
      {"blue.localhost", nullptr, nullptr},
      {"a.blue--team-a.localhost", nullptr, nullptr},
      {"blue--team-a.otherlocalhost", nullptr, nullptr},
      {"blue--team-a.localhost:80x", nullptr, nullptr},
      {"--team-a.localhost", nullptr, nullptr},
      {"blue--.localhost", nullptr, nullptr},
      {"a--b--c.localhost", nullptr, nullptr},
      {"[::1]:8080", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto parsed = parse_public_host(c.host, "localhost");
    if (!c.name) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->project, c.project);
  }
}

}  // namespace
}  // namespace tevla::relay
