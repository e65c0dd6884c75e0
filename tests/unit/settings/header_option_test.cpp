/*
 * One --header value is split into a name and a value at the first colon, with both sides trimmed,
 * or refused with a message. Refusals quote the raw value in escaped form, and the last test
 * covers that escaping on its own through quote_string_literal.
 */
#include "client/settings/header_option.h"

#include <gtest/gtest.h>

namespace tevla {
namespace {

TEST(ParseHeaderOption, SplitsAtFirstColonAndTrims) {
  struct Case {
    std::string value;
    std::string name;
    std::string header_value;
  };
  // "X-Time: 12:30:00" has three colons and only the first one separates. A tab inside a value is
  // kept, while a line feed is refused in the next test.
  const Case cases[] = {
      {" X-A :  b ", "X-A", "b"},
      {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Origin", "*"},
      {"X-Time: 12:30:00", "X-Time", "12:30:00"},
      {"X-Empty:", "X-Empty", ""},
      {"X-Tab: a\tb", "X-Tab", "a\tb"},
  };
  for (const auto& c : cases) {
    const auto pair = parse_header_option(c.value);
    ASSERT_TRUE(pair.ok()) << c.value << ": " << pair.error().message();
    EXPECT_EQ(pair->first, c.name);
    EXPECT_EQ(pair->second, c.header_value);
  }
}

TEST(ParseHeaderOption, RefusalsQuoteTheValueAsGiven) {
  struct Case {
    std::string value;
    std::string message;
  };
  // The messages are raw strings, so \n in them is a backslash and an n: a line feed in the value
  // must come out escaped.
  const Case cases[] = {
      {"X-Frame", R"(invalid --header "X-Frame": expected "Name: Value")"},
      {"Set-Cookie: a=b", R"(invalid --header "Set-Cookie: a=b": set-cookie may not be set by a tunnel)"},
      {": v", R"(invalid --header ": v": the header name is empty)"},
      {"Bad Name: v", R"(invalid --header "Bad Name: v": the header name contains an invalid character ' ')"},
      {"X-A: a\nb", R"(invalid --header "X-A: a\nb": the header value contains a control character)"},
      {"say \"hi\"\\", R"(invalid --header "say \"hi\"\\": expected "Name: Value")"},
  };
  for (const auto& c : cases) {
    const auto pair = parse_header_option(c.value);
    ASSERT_FALSE(pair.ok()) << c.value;
    EXPECT_EQ(pair.error().message(), c.message);
  }
}

TEST(QuoteStringLiteral, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_string_literal(c.text), c.quoted);
}

}  // namespace
}  // namespace tevla
