/*
 * Checks that bytes become lowercase hex, two digits each with leading zeros kept. hex_lower
 * returns a new string and append_hex_lower adds to an existing one, and both must agree.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevla {
namespace {

TEST(HexLower, WritesTwoLowercaseDigitsPerByteInOrder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00, 0xab, 0xff}, "00abff"},
      {{0x0f, 0xf0, 0x5a}, "0ff05a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(c.bytes), c.text);
}

TEST(HexLower, ThirtyTwoBytesGiveSixtyFourDigitsAndAppendingMatches) {
  std::vector<std::uint8_t> digest(32);
  // The cast keeps the low 8 bits, so the values spread over the range: index 7 gives 259, stored
  // as 3.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 37);
  std::string whole = hex_lower(digest);
  EXPECT_EQ(whole.size(), 64u);
  EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string built;
  // Split into 10 and 22 bytes, to show that appending keeps what is already there.
  append_hex_lower(built, std::span(digest).first(10));
  append_hex_lower(built, std::span(digest).subspan(10));
  EXPECT_EQ(built, whole);
}

}  // namespace
}  // namespace tevla
