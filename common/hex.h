// Bytes as lowercase hexadecimal text: two digits per byte, high digit first, bytes in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tevla {

std::string hex_lower(std::span<const std::uint8_t> bytes);
// Appends the digits of `bytes` to `out` (for texts built in steps).
void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace tevla
