// An unsigned integer as decimal digits appended to a text being built (no sign, no leading
// zero), without a string of its own. Pure function.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace tevla {

inline void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace tevla
