#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tevla::utf8 {
namespace {

TEST(Utf8, ValidityAndDecoding) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t scalars;
  };
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", true, 3},  // é … 😀
      {"\xc3", false, 1},                                  // truncated sequence
      {"\xc0\xaf", false, 2},                              // overlong "/"
      {"\xed\xa0\x80", false, 3},                          // surrogate
      {"\xf4\x90\x80\x80", false, 4},                      // above U+10FFFF
      {"a\xffz", false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
    EXPECT_EQ(count_scalars(c.text), c.scalars) << c.text;
  }
  EXPECT_EQ(decode("a\xff"), std::u32string(U"a\uFFFD"));
  EXPECT_EQ(encode(U'\u2026'), "\xe2\x80\xa6");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},   // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"   ", ""},
      {"x\xc3", "x\xc3"},               // a broken tail is kept, not misread
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

}  // namespace
}  // namespace tevla::utf8
