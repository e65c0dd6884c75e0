// Reading the credentials a visitor presents in an `Authorization` field value: HTTP Basic
// (scheme "Basic", base64 of "user:pass") and bearer tokens (scheme "Bearer"). Pure functions;
// a value that is malformed reads as no credentials at all. The results are secrets: never log them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tevla::relay {

// The decoded "user:pass" text of a Basic field value, or nothing when the scheme is not Basic
// (compared without regard to case), the base64 is malformed, or the decoded text has no colon.
std::optional<std::string> parse_basic_credentials(std::string_view field_value);

// The token of a Bearer field value, or nothing when the scheme is not Bearer or the token is
// empty or holds white space.
std::optional<std::string_view> parse_bearer_token(std::string_view field_value);

}  // namespace tevla::relay
