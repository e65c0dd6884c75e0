// The bearer token of an `ai` tunnel: the length rule for a token the user gives, and the
// generator of a token for one run. Pure apart from the generator's process-wide random state,
// which is guarded by a lock (safe from any thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tevla {

inline constexpr std::size_t kMinAiTokenChars = 16;
inline constexpr std::string_view kGeneratedAiTokenPrefix = "tv_ai_";
inline constexpr std::size_t kGeneratedAiTokenDigits = 24;

// Accepts a token of at least 16 characters (Unicode scalar values, not bytes); otherwise an
// InvalidInput error whose message is the text shown to the user.
Status check_ai_token(std::string_view token);

// "tv_ai_" and 24 lowercase hexadecimal digits, each drawn uniformly from the process's
// ChaCha20 generator (keyed once from the operating system).
std::string generate_ai_token();

}  // namespace tevla
