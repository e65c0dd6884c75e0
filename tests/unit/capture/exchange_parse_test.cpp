/*
 * Feeds literal HTTP/1.x bytes to the parsers for captured exchanges and compares what comes back.
 * The tests follow a message from the split of head and body, through the request or status line,
 * to the chunked body and the check for binary content. Most are tables in which an empty optional
 * stands for input that must be refused. The helpers turn text into bytes and back, so a row can
 * hold bytes that are not valid UTF-8.
 */
#include "client/capture/exchange_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/unit/capture/capture_test_bytes.h"

namespace tevla {
namespace {

using testing::bytes_of;
using testing::text_of;

// The head length includes the closing blank line, so it is also the offset of the body. For the
// first row that is 14 + 2 for the request line, 7 + 2 for the Host line and 2 for the blank line:
// 27.
TEST(SplitHead, FindsTheFirstBlankLineOnlyWithCrLf) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> head_len;
    std::string first_line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27, "GET / HTTP/1.1"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 27, "HTTP/1.1 204 No Content"},
      {"\r\n\r\n", 4, ""},
      {"GET / HTTP/1.1\r\n\r\nmore\r\n\r\n", 18, "GET / HTTP/1.1"},
      // A bare LF pair is not the end of a head: only CR LF CR LF is.
      {"GET / HTTP/1.1\nHost: a\n\nbody", std::nullopt, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt, ""},
      {"\r\n\r", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::optional<CapturedHead> head = split_head(bytes_of(c.bytes));
    ASSERT_EQ(head.has_value(), c.head_len.has_value());
    // Both sides are empty here, and reading either optional further would be undefined.
    if (!head) continue;
    EXPECT_EQ(head->head_len, *c.head_len);
    EXPECT_EQ(head->first_line, c.first_line);
  }
}

TEST(SplitHead, HeaderLinesKeepOrderAndCaseAndInvalidUtf8BecomesReplacement) {
  // The line without a colon is dropped, the value loses its outer spaces, and X-Ab stands after
  // the blank line, so it belongs to the body.
  const auto head = split_head(bytes_of("GET /\xff HTTP/1.1\r\nHost:  a \r\nno colon\r\n\r\nX-Ab: b:c\r\n"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first_line, "GET /\xEF\xBF\xBD HTTP/1.1");
  EXPECT_EQ(head->headers, (HeaderList{{"Host", "a"}}));

  // Only the first colon splits, a name may end up empty after trimming, and the trimming also
  // covers the em space U+2003.
  const auto second = split_head(bytes_of("HTTP/1.1 200 OK\r\nX-Ab: b:c\r\n\t:\r\nCase: \xe2\x80\x83v\r\n\r\n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->headers, (HeaderList{{"X-Ab", "b:c"}, {"", ""}, {"Case", "v"}}));
}

// Text after the third token is ignored. The version is matched by its case-sensitive prefix, so
// "HTTP/" passes while "HTTP" does not.
TEST(ParseRequestLine, NeedsThreeSingleSpacedTokensAndAnHttpVersion) {
  struct Case {
    const char* text;
    std::optional<RequestLine> line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", RequestLine{"GET", "/", "HTTP/1.1"}},
      {"POST /a?b=c HTTP/1.0 extra words", RequestLine{"POST", "/a?b=c", "HTTP/1.0"}},
      {"GET  / HTTP/1.1", std::nullopt},  // two spaces: an empty path
      {" / HTTP/1.1", std::nullopt},
      {"GET / http/1.1", std::nullopt},
      {"GET / HTTP", std::nullopt},
      {"GET /", std::nullopt},
      {"", std::nullopt},
      {"GET / HTTP/", RequestLine{"GET", "/", "HTTP/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_request_line(c.text), c.line);
  }
}

// Four digits are refused, not cut to three, and "000" gives the value 0, which differs from no
// status.
TEST(ParseStatusCode, ExactlyThreeDigitsAfterTheFirstSpace) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200},  {"HTTP/1.1 200", 200},    {"x 999 y", 999},       {"HTTP/1.1 000 ?", 0},
      {"HTTP/1.1 2000 OK", {}},  {"HTTP/1.1 20x OK", {}},  {"HTTP/1.1  200 OK", {}}, {"HTTP/1.1", {}},
      {"HTTP/1.1 20", {}},       {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_status_code(c.text), c.status);
  }
}

// Sizes are hexadecimal, so "A" announces ten bytes. A size that fits 64 bits but exceeds the
// remaining bytes must give no body, not a partial one.
TEST(Dechunk, ReadsSizesExtensionsAndStopsAtTheZeroChunk) {
  struct Case {
    std::string bytes;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"4\r\nWiki\r\n0\r\n\r\n", "Wiki"},
      {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"4;ext=1\r\nWiki\r\n0\r\n\r\n", "Wiki"},
      {"+4\r\nWiki\r\n0\r\n", "Wiki"},
      {" A \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nignored", "0123456789"},
      {"4\r\nWikiXY0\r\n\r\n", "Wiki"},  // the two bytes after a chunk are not examined
      {"0\r\n", ""},
      {"-4\r\nWiki\r\n0\r\n\r\n", std::nullopt},
      {"+\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"4\r\nWiki\r\n", std::nullopt},  // cut before the zero-size line
      {"4\r\nWik", std::nullopt},
      {"g\r\n", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},  // beyond 64 bits
      {"ffffffffffffffff\r\nab\r\n", std::nullopt},
      {"4\xff\r\nWiki\r\n0\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::optional<ByteList> body = dechunk(bytes_of(c.bytes));
    ASSERT_EQ(body.has_value(), c.body.has_value());
    if (body) {
      EXPECT_EQ(text_of(*body), *c.body);
    }
  }
}

TEST(IsBinary, ZeroBytesAndInvalidUtf8) {
  EXPECT_FALSE(is_binary(bytes_of("")));
  EXPECT_FALSE(is_binary(bytes_of("plain text \xc3\xa9")));
  // The explicit length is needed: built from the bare literal, the string would end at the zero
  // byte and hold only "te".
  EXPECT_TRUE(is_binary(bytes_of(std::string("te\0xt", 5))));
  EXPECT_TRUE(is_binary(bytes_of("\xc3")));
  EXPECT_TRUE(is_binary(bytes_of("\xed\xa0\x80")));  // a surrogate
}

}  // namespace
}  // namespace tevla
