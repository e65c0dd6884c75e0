#include "relay/access/authorization.h"

#include <gtest/gtest.h>

#include <vector>

#include "relay/access/secret_digest.h"

namespace tevla::relay {
namespace {

TEST(Authorization, BasicCredentials) {
  struct Case {
    const char* field;
    const char* decoded;  // null: no credentials
  };
  const std::vector<Case> cases = {
      {"Basic dXNlcjpwYXNzd29yZA==", "user:password"},
      {"basic dXNlcjpwYXNzd29yZA==", "user:password"},
      {"BASIC   dXNlcjpwYXNzd29yZA==  ", "user:password"},
      {"\tBasic\tdXNlcjpwYXNzd29yZA==", "user:password"},
      {"Basic dXNlcjpwYXNzd29yZA", "user:password"},  // padding left out
      {"Basic dXNlcjpwYTpzcw==", "user:pa:ss"},       // the password keeps its colons
      {"Basic OnNlY3JldA==", ":secret"},              // empty user: still well-formed
      {"Basic dXNlcg==", nullptr},                    // "user": no colon
      {"Basic dXNlcjpwYXNzd29yZA=", nullptr},         // wrong padding
      {"Basic dXNlcjpwYXNzd29yZA===", nullptr},
      {"Basic dXNl*jpwYXNz", nullptr},                // not base64
      {"Basic dXNl cjpwYXNz", nullptr},               // white space inside
      {"Basic dXNlcjpwYXNzd29yZA==x", nullptr},
      {"Basic", nullptr},
      {"Basic ", nullptr},
      {"BasicdXNlcjpwYXNzd29yZA==", nullptr},
      {"Bearer dXNlcjpwYXNzd29yZA==", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto decoded = parse_basic_credentials(c.field);
    if (c.decoded) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, c.decoded);
    } else {
      EXPECT_FALSE(decoded.has_value()) << *decoded;
    }
  }
}

TEST(Authorization, BearerToken) {
  struct Case {
    const char* field;
    const char* token;  // null: no token
  };
  const std::vector<Case> cases = {
      {"Bearer tvl_abc123", "tvl_abc123"},
      {"bearer tvl_abc123", "tvl_abc123"},
      {"  Bearer   tvl_abc123 ", "tvl_abc123"},
      {"Bearer a.b-c_d~e+f/g=", "a.b-c_d~e+f/g="},
      {"Bearer", nullptr},
      {"Bearer ", nullptr},
      {"Bearer tvl abc", nullptr},
      {"Bearertvl_abc123", nullptr},
      {"Basic tvl_abc123", nullptr},
      {"tvl_abc123", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto token = parse_bearer_token(c.field);
    if (c.token) {
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(*token, c.token);
    } else {
      EXPECT_FALSE(token.has_value()) << *token;
    }
  }
}

TEST(SecretDigest, MatchesOnlyTheSameText) {
  const SecretDigest secret("user:password");
  EXPECT_TRUE(secret.matches("user:password"));
  for (const char* other : {"user:passwore", "user:passwor", "user:password ", "User:password", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(secret.matches(other));
  }
  const SecretDigest empty("");
  EXPECT_TRUE(empty.matches(""));
  EXPECT_FALSE(empty.matches("x"));
}

}  // namespace
}  // namespace tevla::relay
