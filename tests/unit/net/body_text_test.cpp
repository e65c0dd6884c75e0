/*
 * Checks how a response body becomes UTF-8 text, first finding the charset in the content type and
 * then decoding with it.
 */
#include "client/net/body_text.h"

#include <gtest/gtest.h>

namespace tevla::net {
namespace {

// The parameter name matches in any case and quotes are removed, but the value keeps its spelling.
TEST(BodyText, CharsetOfTheContentType) {
  EXPECT_EQ(content_type_charset("application/json"), "");
  EXPECT_EQ(content_type_charset("application/json; charset=utf-8"), "utf-8");
  EXPECT_EQ(content_type_charset("text/plain;format=flowed; Charset=\"ISO-8859-1\""), "ISO-8859-1");
  EXPECT_EQ(content_type_charset(""), "");
}

// A missing or unknown charset means UTF-8, where a lone E9 becomes U+FFFD; ISO-8859-1 turns it
// into é.
TEST(BodyText, DecodedWithTheNamedCharsetUndecodableBytesReplaced) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "application/json; charset=iso-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "application/json; charset=no-such-charset", "caf\xEF\xBF\xBD"},
      {"a\xFF" "b", "text/plain; charset=us-ascii", "a\xEF\xBF\xBD" "b"},
      {"", "application/json; charset=utf-8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_text(c.body, c.content_type), c.expected) << c.content_type;
}

}  // namespace
}  // namespace tevla::net
