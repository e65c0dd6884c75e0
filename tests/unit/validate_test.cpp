/*
 * Pins the rules for tunnel names, project names, credentials, allow entries and header rules,
 * down to the exact message. The failure() overloads turn either kind of outcome into an optional
 * message, so a table can write acceptance as nullopt. Several inputs break more than one rule on
 * purpose, and the message they expect shows which check runs first. Rewording a message or
 * reordering the checks in a validator therefore fails here.
 */
#include "common/validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tevla {
namespace {

// The message of a failed check, or nullopt when the input passed.
std::optional<std::string> failure(const Status& status) {
  if (status.ok()) return std::nullopt;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // wrong kind marks the test as failed, and the message is still compared.
  EXPECT_EQ(status.error().kind(), ErrorKind::InvalidInput);
  return status.error().message();
}

// For checks that produce a value on success. The value is dropped here, so a test that cares
// about it reads the result itself.
template <class T>
std::optional<std::string> failure(const Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().message();
}

struct RuleCase {
  std::string input;
  std::optional<std::string> message;  // nullopt: accepted
};

const char* const kLength = "a tunnel name must be 3 to 30 characters";
const char* const kChars = "a tunnel name may contain only lowercase letters, digits and hyphens";
const char* const kEdge = "a tunnel name may not start or end with a hyphen";
const char* const kDouble = "a tunnel name may not contain \"--\", which separates the name from the project";
const char* const kBrand = "a tunnel name may not use the name of a well-known brand";

// The order is length, characters, edge hyphens, double hyphen. Both length limits are inclusive.
// Length is measured in bytes: sixteen é take 32 bytes and exceed 30, so they fail before their
// characters are looked at. parse_basic_auth counts characters instead.
TEST(TunnelName, ChecksInOrder) {
  const RuleCase cases[] = {
      {"ab", kLength},
      {"a-b", std::nullopt},
      {std::string(30, 'a'), std::nullopt},
      {std::string(31, 'a'), kLength},
      {"", kLength},
      {"My-App", kChars},
      {"my_app", kChars},
      {"caf\xc3\xa9", kChars},           // non-ASCII passes the length check, fails on characters
      {[] { std::string s; for (int i = 0; i < 16; ++i) s += "\xc3\xa9"; return s; }(), kLength},  // 16 characters, 32 bytes
      {"-app", kEdge},
      {"app-", kEdge},
      {"my--app", kDouble},
      {"-a--", kEdge},  // the edge check comes before the double-hyphen check
      {"my-app-01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validate_tunnel_name(c.input)), c.message) << c.input;
  }
}

// Digits are read as the letters they resemble, 0 as o and 1 as either i or l, and hyphens do not
// hide a brand split across them. Some brands are found anywhere in the name, others only as a
// whole part between hyphens: "pine-apple" is refused but "myapple" passes. Moving a brand from
// one group to the other changes which ordinary words are blocked.
TEST(TunnelName, Brands) {
  const RuleCase cases[] = {
      {"google", kBrand},       {"my-google-site", kBrand}, {"mygooglesite", kBrand}, {"g00gle", kBrand},
      {"paypa1", kBrand},       {"1inkedin", kBrand},       {"micro-soft", kBrand},   {"0ffice365", kBrand},
      {"office365", kBrand},    {"myapple", std::nullopt},  {"visacard", std::nullopt}, {"apple-pie", kBrand},
      {"app1e", kBrand},        {"tevla", kBrand},          {"my-tevla", kBrand},     {"mytevla", std::nullopt},
      {"net-fl1x", kBrand},     {"pine-apple", kBrand},     {"ama-z0n", kBrand},      {"gmai1", kBrand},
      {"my-shop", std::nullopt}, {"v1sa", kBrand},          {"coin-base-x", kBrand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validate_tunnel_name(c.input)), c.message) << c.input;
  }
}

TEST(ProjectName, ChecksInOrder) {
  const char* const length = "a project is 4 to 20 characters";
  const char* const chars = "a project may contain only lowercase letters, digits and hyphens";
  // One message covers both hyphen rules, so this table cannot show which of the two is checked
  // first. Nothing is trimmed or lowered during validation: "Team" is refused here, though
  // normalize_project_name would turn it into the acceptable "team".
  const char* const hyphen = "a project may not start or end with a hyphen or contain \"--\"";
  const RuleCase cases[] = {
      {"abc", length},          {"abcd", std::nullopt},   {std::string(20, 'x'), std::nullopt},
      {std::string(21, 'x'), length}, {"Team", chars},    {"my team", chars},
      {"my--team", hyphen},     {"-team", hyphen},        {"team-", hyphen},
      {"google", std::nullopt},  // no brand check for projects
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validate_project_name(c.input)), c.message) << c.input;
  }
}

// Normalizing rewrites without refusing: "a b" keeps its inner space and É stays as it is. The
// result still has to go through validate_project_name.
TEST(ProjectName, Normalization) {
  const std::pair<std::string, std::string> cases[] = {
      {" Team-A ", "team-a"},
      {"\t\xe2\x80\x83My-Team\xc2\xa0\n", "my-team"},  // Unicode white space trimmed
      {"\xc3\x89quipe", "\xc3\x89quipe"},              // only ASCII letters are lowered
      {"a b", "a b"},
  };
  for (const auto& [typed, normalized] : cases) {
    EXPECT_EQ(normalize_project_name(typed), normalized) << typed;
  }
}

TEST(BasicAuth, ChecksInOrder) {
  const char* const no_colon = "expected USER:PASS — no ':' found";
  const char* const user = "the username must be 3-50 characters";
  const char* const password = "the password must be 6-100 characters";
  const char* const control = "credentials may not contain control characters";
  // The colon is looked for first, then come username length, password length and control
  // characters. "ab:\t" breaks the last three rules and reports the username. Lengths count
  // characters, not bytes: two é are four bytes but still fall short of three.
  const RuleCase cases[] = {
      {"demo", no_colon},
      {"demo:", password},
      {"ab:secret1", user},
      {std::string(50, 'u') + ":secret", std::nullopt},
      {std::string(51, 'u') + ":secret", user},
      {"demo:" + std::string(100, 'p'), std::nullopt},
      {"demo:" + std::string(101, 'p'), password},
      {"demo:pa:ss:word", std::nullopt},
      {"de\tmo:secret", control},
      {"demo:secret\x7f", control},
      {"demo:secret\xc2\x85", control},   // U+0085 is a control character too
      {"\xc3\xa9\xc3\xa9\xc3\xa9:secret", std::nullopt},  // three characters, six bytes
      {"\xc3\xa9\xc3\xa9:secret", user},
      {" a :      ", std::nullopt},       // spaces count and are kept
      {"ab:\t", user},                    // lengths come before control characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(parse_basic_auth(c.input)), c.message) << c.input;
  }
}

// Only the first colon separates, so a password may contain colons and a username cannot. Spaces
// are part of the credentials, and trimming them would change what the user has to type.
TEST(BasicAuth, SplitsAtFirstColonWithoutTrimming) {
  const auto creds = parse_basic_auth(" demo :pa:ss word");
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->username, " demo ");
  EXPECT_EQ(creds->password, "pa:ss word");
}

TEST(AllowEntry, ChecksAndPrefixes) {
  const char* const empty = "the entry is empty";
  const char* const address = "expected an IP address like 1.2.3.4 or a range like 10.0.0.0/24";
  const char* const number = "the part after '/' must be a number";
  struct Case {
    std::string entry;
    std::optional<std::string> message;
    // Compared only for accepted entries, as is v6; in refused rows neither value has any effect.
    unsigned prefix;
    bool v6;
  };
  const Case cases[] = {
      {" 10.0.0.0/24 ", std::nullopt, 24, false},
      {"10.0.0.1/24", std::nullopt, 24, false},
      {"1.2.3.4", std::nullopt, 32, false},
      {"1.2.3.4/+8", std::nullopt, 8, false},
      {"1.2.3.4/0", std::nullopt, 0, false},
      {"::1", std::nullopt, 128, true},
      {"2001:db8::/32", std::nullopt, 32, true},
      {"::ffff:1.2.3.4/100", std::nullopt, 100, true},
      {"1.2.3.4/", number, 0, false},
      {"1.2.3.4/x", number, 0, false},
      {"1.2.3.4/-1", number, 0, false},
      {"1.2.3.4/++8", number, 0, false},
      {"1.2.3.4/+", number, 0, false},
      {"1.2.3.4/4294967296", number, 0, false},
      {"1.2.3.4/4294967295", "the prefix length must be at most 32", 0, false},
      {"1.2.3.4/33", "the prefix length must be at most 32", 0, false},
      {"::1/129", "the prefix length must be at most 128", 0, true},
      {"localhost", address, 0, false},
      {"1.2.3", address, 0, false},
      {"1.2.3.256", address, 0, false},
      {"[::1]", address, 0, false},
      {"fe80::1%eth0", address, 0, false},
      {"localhost/x", address, 0, false},  // the address is checked before the prefix
      {"   ", empty, 0, false},
      {"", empty, 0, false},
  };
  for (const auto& c : cases) {
    const auto network = parse_allow_entry(c.entry);
    EXPECT_EQ(failure(network), c.message) << c.entry;
    // A refused entry has no network to read, so the fields are compared only on success.
    if (network.ok()) {
      EXPECT_EQ(network->prefix_length, c.prefix) << c.entry;
      EXPECT_EQ(network->address.is_v6(), c.v6) << c.entry;
    }
  }
}

TEST(HeaderRule, ChecksInOrder) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"", "x", "the header name is empty"},
      {"X Custom", "x", "the header name contains an invalid character ' '"},
      {"X\tCustom", "x", "the header name contains an invalid character '\\t'"},
      {"X/Custom", "x", "the header name contains an invalid character '/'"},
      {"X:Custom", "x", "the header name contains an invalid character ':'"},
      {"X-\xc3\xa9", "x", "the header name contains an invalid character '\xc3\xa9'"},
      {"X-\x01", "x", "the header name contains an invalid character '\\u{1}'"},
      {"X\xc2\xa0" "A", "x", "the header name contains an invalid character '\\u{a0}'"},  // not to read as ' '
      {"X-\xee\x80\x80", "x", "the header name contains an invalid character '\\u{e000}'"},
      {"Set-Cookie", "a=b", "set-cookie may not be set by a tunnel"},
      {"SET-COOKIE2", "a=b", "set-cookie2 may not be set by a tunnel"},
      {"Clear-Site-Data", "*", "clear-site-data may not be set by a tunnel"},
      {"set-cookie3", "a=b", std::nullopt},
      {"X-Tab", "a\tb", std::nullopt},
      {"X-Lf", "a\nb", "the header value contains a control character"},
      {"X-C1", "a\xc2\x9b", "the header value contains a control character"},
      {"X-Empty", "", std::nullopt},
      {"Access-Control-Allow-Origin", "*", std::nullopt},
      {"!#$%&'*+-.^_`|~", "v", std::nullopt},
      {"Set Cookie", "\n", "the header name contains an invalid character ' '"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validate_header_rule(c.name, c.value)), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tevla
