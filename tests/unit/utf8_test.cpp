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

// One U+FFFD for each maximal subpart of an ill-formed sequence: a cut-short sequence is one,
// a byte its lead rules out starts afresh.
TEST(Utf8, ReplacesEachMaximalSubpartOnce) {
  const std::pair<std::string, std::u32string> cases[] = {
      {"a\xe2\x82", U"a\uFFFD"},
      {"\xf0\x9f\x98" "A", U"\uFFFDA"},
      {"\xe2\x82\xe2\x82\xac", U"\uFFFD\u20AC"},        // cut short, then a whole sequence
      {"\xc0\xaf", U"\uFFFD\uFFFD"},                     // C0 is never a lead
      {"\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD"},             // overlong: 80 is ruled out after E0
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},             // surrogate: A0 is ruled out after ED
      {"\xed\x9f\xbf", U"\uD7FF"},                       // the last scalar before the surrogates
      {"\xf4\x8f\xbf", U"\uFFFD"},                       // U+10FFFF cut short
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\xbfx", U"\uFFFD\uFFFDx"},                    // lone continuation bytes
      {"\xf8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode(in), out) << in;
    EXPECT_EQ(count_scalars(in), out.size()) << in;
    EXPECT_EQ(is_valid(in), out.find(U'\uFFFD') == std::u32string::npos) << in;
  }
}

// Long ASCII runs are stepped over a word at a time: a sequence at any offset of a word, or cut
// short at the very end, is still judged.
TEST(Utf8, SequencesAtEveryOffsetOfLongAsciiText) {
  for (std::size_t at = 0; at <= 17; ++at) {
    const std::string ascii(24, 'a');
    const std::string with_e = ascii.substr(0, at) + "\xc3\xa9" + ascii.substr(at);
    const std::string with_bad = ascii.substr(0, at) + "\xff" + ascii.substr(at);
    const std::string overlong = ascii.substr(0, at) + "\xc0\xaf" + ascii.substr(at);
    const std::string cut = ascii.substr(0, at) + "\xe2\x80";
    EXPECT_TRUE(is_valid(with_e)) << at;
    EXPECT_EQ(count_scalars(with_e), 25U) << at;
    EXPECT_FALSE(is_valid(with_bad)) << at;
    EXPECT_EQ(count_scalars(with_bad), 25U) << at;
    EXPECT_FALSE(is_valid(overlong)) << at;
    EXPECT_FALSE(is_valid(cut)) << at;
    EXPECT_EQ(count_scalars(cut), at + 1) << at;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},   // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"   ", ""},
      {"x\xc3", "x\xc3"},               // a broken tail is kept, not misread
      {" \xc2\xa0 x \xc2\xa0\t", "x"},        // ASCII and other white space mixed at both ends
      {"\x85x", "\x85x"},                // a lone continuation byte is not U+0085
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

}  // namespace
}  // namespace tevla::utf8
