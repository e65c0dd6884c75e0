#include "common/artifact/base64_strict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tevla::artifact {
namespace {

TEST(DecodeBase64Strict, GroupsOfFourEachByItself) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: Malformed "not valid base64"
  };
  const Case cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QQ==QUJD", "AABC"},          // a padded group need not be the last
      {"QR==", "A"},                 // the bits padding drops are not checked
      {" \tQUJD\r\n", "ABC"},        // white space at both ends is trimmed
      {"\u00a0QUJD\u2003", "ABC"},   // Unicode white space too
      {"+/+/", "\xfb\xff\xbf"},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"QUJ", std::nullopt},          // not a multiple of 4
      {"QUJDQ", std::nullopt},
      {"QU JD", std::nullopt},        // a blank inside
      {"QU\nJD", std::nullopt},
      {"Q===", std::nullopt},         // three "="
      {"====", std::nullopt},
      {"Q=Q=", std::nullopt},         // "=" not only at the end of its group
      {"QQ=A", std::nullopt},
      {"=QQQ", std::nullopt},
      {"QU-D", std::nullopt},         // the URL-safe alphabet is not accepted
      {"QU_D", std::nullopt},
      {"QUJ\xc3", std::nullopt},      // a byte outside the alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64_strict(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(std::string(decoded.value().begin(), decoded.value().end()), *c.bytes);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().text(), "signature file is malformed: not valid base64");
    }
  }
}

}  // namespace
}  // namespace tevla::artifact
