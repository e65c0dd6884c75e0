// Stateless resets: the secret taken from the TLS key, the size of each answer and the rate limit.
#include "common/quic/detail/stateless_reset.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tevla/test_settings.h"

namespace tevla::quic::detail {
namespace {

std::string key_file(const char* name) { return std::string(tevla::test::kKeysDir) + "/" + name; }

ngtcp2_cid cid_of(std::uint8_t fill) {
  ngtcp2_cid cid;
  cid.datalen = 17;
  std::memset(cid.data, fill, cid.datalen);
  return cid;
}

using Token = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

Token token_of(const StatelessReset& reset, const ngtcp2_cid& cid) {
  Token token{};
  reset.token(cid, token.data());
  return token;
}

TEST(StatelessResetSecret, FollowsTheKeyAcrossLoads) {
  auto first = StatelessReset::from_key_file(key_file("relay-primary.key"));
  auto again = StatelessReset::from_key_file(key_file("relay-primary.key"));
  auto other = StatelessReset::from_key_file(key_file("relay-backup.key"));
  ASSERT_TRUE(first.ok() && again.ok() && other.ok());
  EXPECT_EQ(token_of(*first, cid_of(1)), token_of(*again, cid_of(1)));
  EXPECT_NE(token_of(*first, cid_of(1)), token_of(*first, cid_of(2)));
  EXPECT_NE(token_of(*first, cid_of(1)), token_of(*other, cid_of(1)));

  auto missing = StatelessReset::from_key_file(key_file("no-such.key"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no-such.key"), std::string::npos) << missing.error().message();
  auto not_a_key = StatelessReset::from_key_file(key_file("relay-primary.crt"));
  EXPECT_FALSE(not_a_key.ok());
}

TEST(StatelessResetAnswer, ShorterThanThePacketAndEndsWithTheToken) {
  StatelessReset reset(std::array<std::uint8_t, 32>{7});
  const ngtcp2_cid cid = cid_of(9);
  const Token token = token_of(reset, cid);
  struct Case {
    std::size_t received;
    std::size_t answer;  // 0: no answer
  };
  // 21 bytes is the smallest reset there is, so nothing shorter than 22 gets one.
  const Case cases[] = {{0, 0}, {20, 0}, {21, 0}, {22, 21}, {43, 42}, {44, 42}, {1200, 42}, {65527, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    std::array<std::uint8_t, StatelessReset::kMaxSize> out{};
    std::size_t n = reset.answer(cid, c.received, out);
    ASSERT_EQ(n, c.answer);
    if (n == 0) continue;
    EXPECT_EQ(out[0] & 0xc0, 0x40);  // reads as a short-header packet
    EXPECT_EQ(0, std::memcmp(out.data() + n - token.size(), token.data(), token.size()));
  }
}

TEST(StatelessResetAnswer, RateLimitedWithABurst) {
  StatelessReset reset(std::array<std::uint8_t, 32>{});
  std::array<std::uint8_t, StatelessReset::kMaxSize> out{};
  const auto start = StatelessReset::Clock::time_point{} + std::chrono::hours(1);
  auto answered = [&](int packets, StatelessReset::Clock::time_point at) {
    int n = 0;
    for (int i = 0; i < packets; ++i) n += reset.answer(cid_of(3), 100, out, at) > 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(answered(1000, start), static_cast<int>(StatelessReset::kBurst));
  EXPECT_EQ(answered(1000, start + std::chrono::seconds(1)), static_cast<int>(StatelessReset::kPerSecond));
  // A long quiet time refills up to the burst, not beyond.
  EXPECT_EQ(answered(1000, start + std::chrono::hours(2)), static_cast<int>(StatelessReset::kBurst));
}

}  // namespace
}  // namespace tevla::quic::detail
