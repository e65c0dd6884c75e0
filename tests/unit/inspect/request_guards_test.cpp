/*
 * Checks the two header tests that guard the local inspector. host_is_loopback accepts a Host
 * value that names this machine, and origin_matches_host compares an Origin with the Host of the
 * same request. Both take optional values, because a missing header and an empty one can be judged
 * differently.
 */
#include "client/inspect/request_guards.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tevla::inspect {
namespace {

using Text = std::optional<std::string_view>;

TEST(LoopbackHost, PassesOnlyLoopbackNames) {
  struct Case {
    Text host;
    bool passes;
  };
  // The port is cut off and the rest must equal a loopback name in full, ignoring case, so
  // "localhost.example" and even "localhost." fail. IPv6 needs its brackets. The last case passes
  // a length of 10 so that the zero byte stays inside the value.
  const Case cases[] = {
      {"127.0.0.1:4040", true},
      {"127.0.0.1", true},
      {"LOCALHOST", true},
      {"localhost", true},
      {"localhost:4041", true},
      {"[::1]:4041", true},
      {"[::1]", true},
      {"[::1]junk", true},  // nothing after ']' is examined
      {"127.0.0.2", false},
      {"localhost.example", false},
      {"localhost.", false},
      {"evil.example:4040", false},
      {"[::2]:4040", false},
      {"[::1", false},      // no ']': the whole value is the host part
      {"::1", false},
      {"", false},
      {std::nullopt, false},
      {"localhost\x7f", false},
      {"localhost\xc3\xa9", false},
      {std::string_view("local\0host", 10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_is_loopback(c.host), c.passes) << (c.host ? std::string(*c.host) : "(missing)");
  }
}

TEST(ReplayOrigin, SameOriginOrNoOriginPasses) {
  struct Case {
    Text origin;
    Text host;
    bool passes;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:4040", true},
      {std::nullopt, std::nullopt, true},
      {"http://127.0.0.1:4040", "127.0.0.1:4040", true},
      {"HTTP://LOCALHOST:4040", "localhost:4040", true},
      {"http://127.0.0.1:4040/", "127.0.0.1:4040", true},
      {"http://127.0.0.1:4040?x", "127.0.0.1:4040", true},
      {"https://127.0.0.1:4040", "127.0.0.1:4040", false},
      {"http://localhost:4040", "127.0.0.1:4040", false},
      {"http://127.0.0.1:4041", "127.0.0.1:4040", false},
      {"http://127.0.0.1", "127.0.0.1:4040", false},
      {"null", "127.0.0.1:4040", false},
      {"file://", "127.0.0.1:4040", false},
      {"ws://127.0.0.1:4040", "127.0.0.1:4040", false},
      {"http://127.0.0.1:4040", std::nullopt, false},
      {"http://127.0.0.1:4040\xc3\xa9", "127.0.0.1:4040\xc3\xa9", false},
      {"", "127.0.0.1:4040", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_matches_host(c.origin, c.host), c.passes)
        << (c.origin ? std::string(*c.origin) : "(no origin)") << " / " << (c.host ? std::string(*c.host) : "(no host)");
  }
}

}  // namespace
}  // namespace tevla::inspect
