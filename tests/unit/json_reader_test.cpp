// The pull reader: positions, strings, numbers and skipped values.
#include <gtest/gtest.h>

#include <string>

#include "common/json/document.h"
#include "common/json/reader.h"

namespace tevla::json {
namespace {

// Skips one value as a whole document; "" on success, else the error text.
std::string skip_error(std::string_view text) {
  // The reader keeps its first error and its position, so the message can be built at the end
  // whichever of the two steps failed.
  Reader reader(text);
  // Skipping stops behind the value; finish_document then rejects anything but blanks after it. It
  // must not run after a failed skip, as there is no complete value to finish.
  if (reader.skip_value()) finish_document(reader);
  return reader.failed() ? document_error(reader).message() : "";
}

// The "=" in front marks success, so a decoded text can never be mistaken for an error message in
// the comparison.
std::string read_string_result(std::string_view text) {
  auto decoded = decode_document<std::string>(text);
  return decoded.ok() ? "=" + *decoded : decoded.error().message();
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
      {"[1,\r\n  2 3]", "expected `,` or `]` at line 2 column 5"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[\"é\" x]", "expected `,` or `]` at line 1 column 7"},  // columns count bytes
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_error(c.text), c.error) << c.text;
}

TEST(JsonReader, SkipsAnyWellFormedValue) {
  const std::string valid[] = {
      "null", "true", "false", "0", "-0", "12.5e-3", "1E+2", "\"\\u0000\\ud800\"", "[]", "{}",
      R"({"a":[1,{"b":null,"c":[true,false,"x"]}],"d":{}})", " [ 1 , [ ] , { \"k\" : \"v\" } ] ",
  };
  for (const auto& text : valid) EXPECT_EQ(skip_error(text), "") << text;
  // Deep nesting costs no stack: the skipper keeps its own.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(skip_error(deep), "");
}

TEST(JsonReader, RejectsMalformedValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the byte that broke the rule: in "01" it is the second digit, because a
  // number may not go on after a leading 0. When the input ends too soon it is the last byte read,
  // so "1." gives an EOF error at column 2, while "1.x" is an invalid number at column 3.
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_error(c.text), c.error) << c.text;
}

TEST(JsonReader, StringsResolveEscapesAndCheckUtf8) {
  struct Case {
    std::string text;
    std::string result;  // "=" and the text, or the error
  };
  // A surrogate pair joins into one character: d83d and de00 give U+1F600. Escape errors point at
  // the last hex digit read, column 7 for a single escape and 13 for a pair. Bad UTF-8 is reported
  // at the closing quote instead, so it is found only once the whole string has been read.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "=\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "=Aé€😀"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "=é€😀\x7f"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},      // surrogate in UTF-8
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},          // cut short
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_string_result(c.text), c.result) << c.text;
}

TEST(JsonReader, NumbersAsFoundInTypeErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The type named in the error shows how the number was read. -5 stays an integer and is merely
  // out of range for u64, but -0 and 18446744073709551616 turn into floating point. 1e400 is too
  // large even for that and fails as a number. A sequence is refused before its bracket is
  // consumed, hence column 0.
  const Case cases[] = {
      {"-5", "invalid value: integer `-5`, expected u64 at line 1 column 2"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"2.5", "invalid type: floating point `2.5`, expected u64 at line 1 column 3"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20"},
      {"1e400", "number out of range at line 1 column 5"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u64 at line 1 column 8"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_document<std::uint64_t>(c.text);
    // Needed before error() is read, since a decoded value would carry no error.
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
  }
  // The largest u64 must come through exactly, without a detour through floating point, and blanks
  // around the value are allowed.
  auto max = decode_document<std::uint64_t>(" 18446744073709551615 ");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, 18446744073709551615ull);
}

}  // namespace
}  // namespace tevla::json
