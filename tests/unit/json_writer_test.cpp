// The compact writer: escaping of every ASCII byte, raw UTF-8, and separator placement.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/document.h"
#include "common/json/writer.h"

namespace tevla::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  for (int c = 0; c < 0x80; ++c) {
    std::string out;
    // Building the string from a count and a character keeps byte 0 as a one-byte text; a C string
    // would end there and come out empty.
    append_escaped_string(out, std::string(1, static_cast<char>(c)));
    std::string expected;
    switch (c) {
      case '"': expected = "\\\""; break;
      case '\\': expected = "\\\\"; break;
      case '\b': expected = "\\b"; break;
      case '\f': expected = "\\f"; break;
      case '\n': expected = "\\n"; break;
      case '\r': expected = "\\r"; break;
      case '\t': expected = "\\t"; break;
      default: expected = c < 0x20 ? fmt::format("\\u{:04x}", c) : std::string(1, static_cast<char>(c));
    }
    EXPECT_EQ(out, "\"" + expected + "\"") << "byte " << c;
    // And the reader gives the byte back.
    auto back = decode_document<std::string>(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(*back, std::string(1, static_cast<char>(c)));
  }
  std::string out;
  append_escaped_string(out, "é€😀");
  EXPECT_EQ(out, "\"é€😀\"");
}

// The escapes sit at the start, at the end, side by side and between plain runs, so a run copied
// one byte short or long shows up. The last row splits its literal before "dle" because a hex
// escape would otherwise swallow the d and e as further digits.
TEST(JsonWriter, EscapesInsideLongerTexts) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"lead", R"("\"lead")"},
      {"trail\\", R"("trail\\")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\"\"", R"("\"\"")"},
      {"mid\x7f\xc3\xa9" "dle\r", "\"mid\x7f\xc3\xa9" "dle\\r\""},
  };
  for (const auto& c : cases) {
    std::string out = "[";  // appends after what is there
    append_escaped_string(out, c.text);
    EXPECT_EQ(out, "[" + std::string(c.written)) << c.text;
    // Drops the leading bracket, which was there only to prove that the call appends, so that a
    // lone string remains to decode.
    auto back = decode_document<std::string>(out.substr(1));
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(*back, c.text);
  }
}

TEST(JsonWriter, PlacesCommasAndColons) {
  std::string out;
  Writer writer(out);
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.unsigned_integer(1);
  writer.unsigned_integer(0);
  // The largest 64-bit unsigned value must be written digit for digit, without passing through a
  // signed or floating type.
  writer.unsigned_integer(18446744073709551615u);
  writer.begin_array();
  writer.end_array();
  writer.begin_object();
  writer.end_object();
  writer.null();
  writer.end_array();
  writer.key("b");
  writer.boolean(false);
  writer.key("c\"");
  writer.string("x");
  writer.end_object();
  EXPECT_EQ(out, R"({"a":[1,0,18446744073709551615,[],{},null],"b":false,"c\"":"x"})");
}

// Each level holds its index and then the next array, giving [0,[1,[2 and so on. A level that
// forgot it already had an element would lose the comma before its nested array.
TEST(JsonWriter, NestsDeeperThanItsInlineDepth) {
  std::string out;
  Writer writer(out);
  for (int i = 0; i < 20; ++i) {
    writer.begin_array();
    writer.unsigned_integer(static_cast<std::uint64_t>(i));
  }
  for (int i = 0; i < 20; ++i) writer.end_array();
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += (i ? ",[" : "[") + std::to_string(i);
  expected += std::string(20, ']');
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace tevla::json
