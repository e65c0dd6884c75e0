// UTF-8 helpers of the JSON toolkit: encoding one code point, and checking that a text is
// well-formed (no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short).
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevla::json {

// Appends the UTF-8 bytes of `code_point` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, std::uint32_t code_point);

bool is_valid_utf8(std::string_view text);

}  // namespace tevla::json
