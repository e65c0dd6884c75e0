/*
 * These tests fix which lengths check_ai_token accepts, what generate_ai_token produces, and that
 * chacha_uniform draws evenly within its bound. Generated tokens go back through check_ai_token,
 * so the two functions have to agree.
 */
#include "client/settings/ai_token.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "client/settings/chacha_random.h"

namespace tevla {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CheckAiToken, LengthCountsCharactersNotBytes) {
  struct Case {
    std::string token;
    bool accepted;
    std::size_t counted;
  };
  const Case cases[] = {
      {repeat("a", 15), false, 15},
      {repeat("a", 16), true, 16},
      {"", false, 0},
      {repeat("é", 16), true, 16},   // 32 bytes, 16 characters
      {repeat("é", 15), false, 15},  // 30 bytes would pass a byte count
      {repeat("🔑", 16), true, 16},
  };
  for (const auto& c : cases) {
    const Status status = check_ai_token(c.token);
    EXPECT_EQ(status.ok(), c.accepted) << c.token;
    if (!c.accepted) {
      // The message gives the character count too: fifteen "é" are 30 bytes, but the text must say
      // 15 chars.
      EXPECT_EQ(status.error().message(),
                "AI token is too short (" + std::to_string(c.counted) +
                    " chars). Use at least 16 characters, or omit --token and tevla will generate one for you.");
    }
  }
}

TEST(GenerateAiToken, PrefixAndLowercaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = generate_ai_token();
    // Six characters of prefix and 24 hex digits make 30.
    ASSERT_EQ(token.size(), 30u);
    EXPECT_EQ(token.substr(0, 6), "tv_ai_");
    EXPECT_EQ(token.substr(6).find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_TRUE(check_ai_token(token).ok());
    seen.insert(token);
  }
  // 24 hex digits allow 16^24 tokens, so a repeat within 200 draws means a broken generator, not
  // chance.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ChachaUniform, StaysInRangeAndCoversIt) {
  // Loose bounds (expected 2000 per bucket): catches a stuck or biased draw, never flakes.
  std::array<int, 16> counts{};
  for (int i = 0; i < 32000; ++i) {
    const auto v = chacha_uniform(16);
    ASSERT_LT(v, 16u);
    ++counts[v];
  }
  for (int count : counts) {
    EXPECT_GT(count, 1500);
    EXPECT_LT(count, 2500);
  }
  // A bound that does not divide 2^32 goes through the rejection path.
  std::array<int, 3> thirds{};
  // About 10000 draws per bucket are expected. at() throws on a value above 2, so this line checks
  // the range as well.
  for (int i = 0; i < 30000; ++i) ++thirds.at(chacha_uniform(3));
  for (int count : thirds) EXPECT_GT(count, 9000);
  // With a bound of 1, zero is the one value in range.
  EXPECT_EQ(chacha_uniform(1), 0u);
}

}  // namespace
}  // namespace tevla
