/*
 * Covers the translation between configuration records and YAML text in both directions, without
 * touching a file. Reading turns a text into a record or an InvalidData error that mostly carries
 * a position; writing gives a fixed layout or refuses. The two meet in the round trip, where
 * whatever the writer produces must read back as the same record, so a change to the quoting on
 * one side has to suit the other.
 */
#include "common/config/config_yaml.h"

#include <gtest/gtest.h>

namespace tevla {
namespace {

// The type of the key decides how a plain scalar is read: 12345 and true stay text under api_key.
// A plain ~ or null means the key is absent, while a quoted '~' or an empty quoted text is a real
// value. Ports accept a sign and hexadecimal, so 0x1F90 gives 8080. An unknown key is ignored even
// when repeated.
TEST(ConfigYamlRead, Values) {
  struct Case {
    std::string text;
    Config expected;
  };
  // Matches the last row, with a different value for each text and port key, so that a value
  // stored under the wrong one of them shows up.
  Config all;
  all.api_key = "key";
  all.server = "relay.example:4433";
  all.region = "eu";
  all.default_subdomain = "my-app";
  all.default_port = 3000;
  all.log_requests = false;
  all.auto_reconnect = true;
  all.basic_auth = "demo:blanket58";
  all.ai_token = "tok";
  all.inspect = false;
  all.inspect_port = 4041;
  all.project = "shop";
  const Case cases[] = {
      {"api_key: abc\n", {.api_key = "abc"}},
      {"api_key: 12345\n", {.api_key = "12345"}},
      {"api_key: true\n", {.api_key = "true"}},
      {"api_key: '~'\n", {.api_key = "~"}},
      {"api_key: \"\"\n", {.api_key = ""}},
      {"api_key: ~\nproject: null\nregion:\n", {}},
      {"default_port: ~\n", {}},
      {"default_port: 0\n", {.default_port = 0}},
      {"default_port: 65535\n", {.default_port = 65535}},
      {"default_port: 0x1F90\n", {.default_port = 8080}},
      {"default_port: +8080\n", {.default_port = 8080}},
      {"log_requests: TRUE\ninspect: False\n", {.log_requests = true, .inspect = false}},
      {"theme: dark\ntheme: light\n", {}},
      {"{}\n", {}},
      {"# comment\napi_key: x # trailing\n", {.api_key = "x"}},
      {"api_key: key\nserver: relay.example:4433\nregion: eu\ndefault_subdomain: my-app\ndefault_port: 3000\n"
       "log_requests: false\nauto_reconnect: true\nbasic_auth: demo:blanket58\nai_token: tok\ninspect: false\n"
       "inspect_port: 4041\nproject: shop\n",
       all},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_yaml(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Positions count from 1 and point at the offending token: in "default_port: 70000" the key, colon
// and space take 14 columns, so the value starts at column 15. For a duplicate the second key is
// reported. Quotes make a scalar a text, so '8080' is no port and 'true' is no boolean.
TEST(ConfigYamlRead, Errors) {
  struct Case {
    std::string text;
    std::string message;  // the whole message, or a part of it when `whole` is false
    bool whole;
  };
  const Case cases[] = {
      {"api_key: a\napi_key: b\n", "duplicate field `api_key` at line 2 column 1", true},
      {"project: a\ntheme: x\nproject: a\n", "duplicate field `project` at line 3 column 1", true},
      {"default_port: 70000\n", "invalid value for `default_port`: expected an integer from 0 to 65535, found `70000` "
                                "at line 1 column 15", true},
      {"default_port: -1\n", "`default_port`", false},
      {"default_port: '8080'\n", "`default_port`", false},
      {"inspect_port: 80.5\n", "`inspect_port`", false},
      {"inspect_port: [80]\n", "found a sequence", false},
      {"log_requests: yes\n", "invalid value for `log_requests`: expected true or false, found `yes`", false},
      {"auto_reconnect: 'true'\n", "`auto_reconnect`", false},
      {"api_key: [1, 2]\n", "invalid value for `api_key`: expected a text, found a sequence at line 1 column 10", true},
      {"server: {a: 1}\n", "found a mapping", false},
      {"", "no YAML document", false},
      {"# only a comment\n", "no YAML document", false},
      {"- api_key\n", "expected a mapping of configuration keys, found a sequence at line 1 column 1", false},
      {"just text\n", "expected a mapping", false},
      {"~\n", "expected a mapping", false},
      {"api_key: b: c\n", "illegal map value at line 1 column 11", true},
      {"a: 1\n---\nb: 2\n", "more than one YAML document", false},
      // A stray comma after the top-level node: the YAML library's own document loop never ends.
      {"{},\n", "more than one YAML document in the file (the second at line 1 column 3)", true},
      {"[],\n", "more than one YAML document", false},
      // Broken texts the YAML library alone would let through, the keys after the quote lost.
      {"server: \"relay.example.com\ndefault_port: 3000\nproject: shop\n",
       "while scanning a quoted scalar, found unexpected end of stream at line 4 column 1", true},
      {"server: 'relay.example.com\nproject: shop\n", "found unexpected end of stream", false},
      {std::string("server: a\0b\n", 12), "control characters are not allowed", false},
      {"server: a\x01b\n", "control characters are not allowed", false},
      {"server:\n\ta\n", "found character that cannot start any token", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_yaml(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData) << c.text;
    // Whole messages pin the wording and the position; the partial ones fix only the piece that
    // matters to the row.
    if (c.whole) {
      EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    } else {
      EXPECT_NE(parsed.error().message().find(c.message), std::string::npos) << c.text << " -> " << parsed.error().message();
    }
  }
}

// The fields are set in the reverse of the expected order, which shows that the layout does not
// depend on assignment. Unset keys produce no line.
TEST(ConfigYamlWrite, KeyOrderAndLayout) {
  Config config;
  config.project = "shop";
  config.inspect_port = 4041;
  config.log_requests = false;
  config.default_port = 3000;
  config.api_key = "tvl_abc";
  auto text = format_config_yaml(config);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "api_key: tvl_abc\ndefault_port: 3000\nlog_requests: false\ninspect_port: 4041\nproject: shop\n");
}

// These texts would change or fail if written plainly: "~" would read as absent, "a: b" as a
// nested mapping, " padded " would lose its spaces, and "x # y" would be cut at the comment.
// Carriage returns and the Unicode line separators risk being taken for line breaks, and raw
// control characters are refused on reading, so they need escapes.
TEST(ConfigYamlWrite, EveryRecordReadsBack) {
  const std::string texts[] = {"~", "null", "", "true", "12345", "a: b", " padded ", "#hash", "-dash",
                               "日本語", "line\nbreak", "'quoted'", "\"dq\"", "[x", "x # y", "tab\there",
                               "pasted\r", "a\rb", "x\x01y", "nel\xc2\x85", "del\x7f", "\x7f",
                               "line\xe2\x80\xa8separator", "para\xe2\x80\xa9graph", "\xe6\x97\xa5\x7f\r"};
  for (const auto& text : texts) {
    Config config;
    config.api_key = text;
    // The same text serves as basic_auth because the YAML layer does not check the USER:PASS form.
    config.basic_auth = text;
    auto written = format_config_yaml(config);
    ASSERT_TRUE(written.ok()) << text;
    auto reread = parse_config_yaml(*written);
    ASSERT_TRUE(reread.ok()) << *written;
    EXPECT_EQ(*reread, config) << *written;
  }
  auto plain = format_config_yaml(Config{.api_key = "12345", .region = "eu"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "api_key: 12345\nregion: eu\n") << "no quotes where a plain scalar reads back as the text";
}

// An empty text would be refused as having no document, so a record without keys still has to be
// written as a mapping.
TEST(ConfigYamlWrite, EmptyRecordStillLoads) {
  auto written = format_config_yaml(Config{});
  ASSERT_TRUE(written.ok());
  auto reread = parse_config_yaml(*written);
  ASSERT_TRUE(reread.ok()) << *written;
  EXPECT_EQ(*reread, Config{});
}

// The writer reports the bad bytes instead of replacing them, since the reader would reject a file
// containing them and a replacement would silently alter the key.
TEST(ConfigYamlWrite, InvalidUtf8IsRefused) {
  auto written = format_config_yaml(Config{.api_key = std::string("\xff\xfe")});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace tevla
