// Decoding arbitrary and damaged bytes never crashes, never half-succeeds, and always names where it
// stopped. (Run under the sanitizer tree too.)
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/protocol/message.h"
#include "protocol_generated_messages.h"

namespace tevla::protocol {
namespace {

// The message may hold raw control characters of a quoted name; only its end is checked.
const std::regex kPositioned(" at line [1-9][0-9]* column [0-9]+$");

bool positioned(const std::string& message) { return std::regex_search(message, kPositioned); }

// A decode either fails with a positioned message or yields a message that survives a round trip.
void expect_sound_decode(std::string_view bytes) {
  auto decoded = decode_message(bytes);
  if (!decoded.ok()) {
    EXPECT_TRUE(positioned(decoded.error().message())) << decoded.error().message();
    return;
  }
  const std::string again = serialize_message(*decoded);
  auto redecoded = decode_message(again);
  ASSERT_TRUE(redecoded.ok()) << again;
  EXPECT_EQ(*redecoded, *decoded);
}

std::vector<std::string> corpus(std::uint32_t seed, int count) {
  testing::MessageGenerator generator(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(serialize_message(generator.next()));
  return texts;
}

TEST(MessageRobustness, EveryTruncationFails) {
  for (const std::string& text : corpus(11, 120)) {
    for (std::size_t length = 0; length < text.size(); ++length) {
      auto decoded = decode_message(std::string_view(text).substr(0, length));
      ASSERT_FALSE(decoded.ok()) << text.substr(0, length);
      EXPECT_TRUE(positioned(decoded.error().message())) << decoded.error().message();
    }
  }
}

TEST(MessageRobustness, MutatedBytesDecodeSoundly) {
  std::mt19937 rng(42);
  const auto texts = corpus(12, 120);
  const std::string interesting = "{}[]\":,\\ nulltrefas0-1.e\x00\x7f\xc3\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = texts[rng() % texts.size()];
    for (int edits = 1 + rng() % 3; edits > 0 && !bytes.empty(); --edits) {
      const std::size_t at = rng() % bytes.size();
      const char byte = rng() % 2 ? static_cast<char>(rng() % 256) : interesting[rng() % interesting.size()];
      switch (rng() % 3) {
        case 0: bytes[at] = byte; break;
        case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        default: bytes.erase(at, 1); break;
      }
    }
    expect_sound_decode(bytes);
  }
}

TEST(MessageRobustness, ArbitraryBytesDecodeSoundly) {
  std::mt19937 rng(43);
  const std::string alphabet = "{}[]\":, \n\\nultrefas0123-.eE\"AuthErrorDisconnectAckreason";
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (int n = rng() % 64; n > 0; --n) {
      bytes += rng() % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    expect_sound_decode(bytes);
  }
}

TEST(MessageRobustness, DeepNestingInSkippedAndTypedValues) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto skipped = decode_message(R"({"AuthError":{"reason":"x","extra":)" + deep + "}}");
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(*skipped, Message(AuthError{"x", false}));
  // Where a field is typed the depth is the record's own, so the first wrong bracket ends it.
  auto typed = decode_message(R"({"AuthError":)" + std::string(100000, '['));
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message(), "invalid type: sequence, expected a string at line 1 column 14");
}

}  // namespace
}  // namespace tevla::protocol
