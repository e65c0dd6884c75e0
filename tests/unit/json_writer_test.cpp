// The compact writer: escaping of every ASCII byte, raw UTF-8, and separator placement.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "common/json/document.h"
#include "common/json/writer.h"

namespace tevla::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  for (int c = 0; c < 0x80; ++c) {
    std::string out;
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

TEST(JsonWriter, PlacesCommasAndColons) {
  std::string out;
  Writer writer(out);
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.unsigned_integer(1);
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
  EXPECT_EQ(out, R"({"a":[1,[],{},null],"b":false,"c\"":"x"})");
}

}  // namespace
}  // namespace tevla::json
