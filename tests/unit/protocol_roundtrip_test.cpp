// Encoding then decoding any message gives it back, and the text is stable.
#include <gtest/gtest.h>

#include "common/protocol/message.h"
#include "protocol_generated_messages.h"

namespace tevla::protocol {
namespace {

TEST(MessageRoundTrip, GeneratedMessagesComeBackEqual) {
  testing::MessageGenerator generator(20261215);
  for (int i = 0; i < 3000; ++i) {
    const Message original = generator.next();
    const std::string text = serialize_message(original);
    auto decoded = decode_message(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().message();
    ASSERT_EQ(*decoded, original) << text;
    ASSERT_EQ(serialize_message(*decoded), text);
  }
}

TEST(MessageRoundTrip, OutputHasNoWhitespaceOutsideTexts) {
  testing::MessageGenerator generator(7);
  for (int i = 0; i < 240; ++i) {
    std::string text = serialize_message(generator.next());
    // Drop the string literals; what remains is punctuation, names, numbers and literals.
    std::string outside;
    bool in_string = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (in_string && text[k] == '\\') {
        ++k;
      } else if (text[k] == '"') {
        in_string = !in_string;
      } else if (!in_string) {
        outside += text[k];
      }
    }
    EXPECT_EQ(outside.find_first_of(" \t\r\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tevla::protocol
