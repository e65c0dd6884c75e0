/*
 * Applies the length rule to a given token and builds random ones. A generated token has 6 + 24 =
 * 30 characters, so it meets the minimum of 16.
 */
#include "client/settings/ai_token.h"

#include <fmt/format.h>

#include "client/settings/chacha_random.h"
#include "common/utf8.h"

namespace tevla {

Status check_ai_token(std::string_view token) {
  // Eight two-byte characters fill 16 bytes but count as 8, so they are refused.
  const std::size_t chars = utf8::count_scalars(token);
  if (chars >= kMinAiTokenChars) return ok_status();
  return Error(fmt::format("AI token is too short ({} chars). Use at least {} characters, or omit --token "
                           "and tevla will generate one for you.",
                           chars, kMinAiTokenChars),
               ErrorKind::InvalidInput);
}

std::string generate_ai_token() {
  static constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string token(kGeneratedAiTokenPrefix);
  for (std::size_t i = 0; i < kGeneratedAiTokenDigits; ++i) token.push_back(kHexDigits[chacha_uniform(16)]);
  return token;
}

}  // namespace tevla
