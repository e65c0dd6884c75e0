// UTF-8 helper of the JSON toolkit: encoding one code point (checking text is common/utf8.h's).
// Pure function.
#pragma once

#include <cstdint>
#include <string>

namespace tevla::json {

// Appends the UTF-8 bytes of `code_point` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace tevla::json
