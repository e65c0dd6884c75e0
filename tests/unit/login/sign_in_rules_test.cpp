// The sign-in's small rules: poll timing, the machine name, when a browser may open, and the
// request bodies and start answer it exchanges with the service.
#include <gtest/gtest.h>

#include <map>

#include "client/login/browser.h"
#include "client/login/device_messages.h"
#include "client/login/machine_name.h"
#include "client/login/poll_timing.h"

namespace tevla::login {
namespace {

using std::chrono::seconds;

// The first interval is held between 1 and 60 seconds, so a served 0 cannot cause polling without
// a pause. Each slowdown adds 5 seconds: 300 starts at 60 and reaches 75 after three. The cap of
// 120 cuts the last step short, as 118 becomes 120 and not 123. The code lifetime has an upper
// limit of an hour but no lower one, so 0 stays 0.
TEST(PollTiming, IntervalStartsAtMostAtSixtyAndGrowsToAtMostOneHundredTwenty) {
  EXPECT_EQ(initial_poll_interval(0), seconds(1));
  EXPECT_EQ(initial_poll_interval(5), seconds(5));
  EXPECT_EQ(initial_poll_interval(60), seconds(60));
  EXPECT_EQ(initial_poll_interval(300), seconds(60));
  seconds interval = initial_poll_interval(300);
  for (int i = 0; i < 3; ++i) interval = slowed_poll_interval(interval);
  EXPECT_EQ(interval, seconds(75));
  EXPECT_EQ(slowed_poll_interval(seconds(118)), seconds(120));
  EXPECT_EQ(slowed_poll_interval(seconds(120)), seconds(120));
  EXPECT_EQ(code_lifetime(86400), seconds(3600));
  EXPECT_EQ(code_lifetime(600), seconds(600));
  EXPECT_EQ(code_lifetime(0), seconds(0));
}

// Output from a failed command is not used, even when it looks like a name. An invalid byte
// becomes U+FFFD, the bytes EF BF BD. The limit is 100 characters, not bytes: é and 99 b's are
// kept, which makes 101 bytes.
TEST(MachineName, HostnameOutputOrTheFallback) {
  struct Case {
    bool exited_zero;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {true, "build-box\n", "build-box"},
      {true, "  \t\n", "tevla CLI"},
      {true, "", "tevla CLI"},
      {false, "build-box\n", "tevla CLI"},
      {true, "caf\xC3\xA9\xFF\n", "caf\xC3\xA9\xEF\xBF\xBD"},
      {true, std::string(150, 'a'), std::string(100, 'a')},
      {true, "\xC3\xA9" + std::string(120, 'b'), "\xC3\xA9" + std::string(99, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_name_from(c.exited_zero, c.output), c.expected) << c.output;
  // The real host name differs between machines, so only its not being empty can be checked.
  EXPECT_FALSE(machine_name().empty());
}

// An empty variable counts as unset, both for the displays and for the SSH markers. Linux needs
// one of the two displays, Windows needs none, and an SSH session or the no-browser flag rules a
// browser out on either.
TEST(MayOpenBrowser, SshAndDisplayRules) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    bool no_browser;
    Env env;
    std::string os;
    bool expected;
  };
  const Case cases[] = {
      {false, {{"DISPLAY", ":0"}}, "linux", true},
      {false, {{"WAYLAND_DISPLAY", "wayland-0"}}, "linux", true},
      {false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "linux", false},
      {false, {}, "linux", false},
      {true, {{"DISPLAY", ":0"}}, "linux", false},
      {false, {{"DISPLAY", ":0"}, {"SSH_TTY", "/dev/pts/1"}}, "linux", false},
      {false, {{"DISPLAY", ":0"}, {"SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 5555"}}, "linux", false},
      {false, {{"DISPLAY", ":0"}, {"SSH_TTY", ""}, {"SSH_CONNECTION", ""}}, "linux", true},
      {false, {}, "windows", true},
      {false, {{"SSH_TTY", "/dev/pts/1"}}, "windows", false},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so the cases depend neither on the machine running
    // them nor on each other. It keeps a variable set to nothing apart from one that is missing,
    // leaving may_open_browser to treat them alike.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(may_open_browser(c.no_browser, lookup, c.os), c.expected) << c.os << " " << c.env.size();
  }
}

// The quotes in the machine name must come out escaped, or the name would end the JSON string
// early.
TEST(DeviceMessages, RequestBodiesAreCompactInKeyOrder) {
  EXPECT_EQ(start_request_body("0.30.4", "box \"1\"", "linux-x86_64"),
            R"({"cli_version":"0.30.4","machine_name":"box \"1\"","platform":"linux-x86_64"})");
  EXPECT_EQ(poll_request_body("dc_1"), R"({"device_code":"dc_1"})");
}

// An unknown key is skipped, nested value included. The duplicate row lacks other keys as well,
// yet reports the duplicate, since reading stops there before missing keys are looked for.
TEST(DeviceMessages, StartAnswerNeedsEveryKeyOnce) {
  const std::string full =
      R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri":"https://x/d",)"
      R"("verification_uri_complete":"https://x/d?c=1","expires_in":600,"interval":5,"extra":{"a":[1]}})";
  auto start = decode_device_start(full);
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->user_code, "ABCD-EFGH");
  EXPECT_EQ(start->verification_uri_complete, "https://x/d?c=1");
  EXPECT_EQ(start->expires_in, 600u);
  EXPECT_EQ(start->interval, 5u);

  struct Case {
    std::string text;
    std::string message;
  };
  const Case failures[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","expires_in":1})",
       "missing field `interval`"},
      {R"({"device_code":"d","device_code":"e"})", "duplicate field `device_code`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","expires_in":-1,"interval":1})",
       "invalid value: integer `-1`"},
  };
  for (const auto& c : failures) {
    auto failed = decode_device_start(c.text);
    ASSERT_FALSE(failed.ok()) << c.text;
    // Compares only the start of the message, because the position in the text follows it.
    EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
  }
}

}  // namespace
}  // namespace tevla::login
