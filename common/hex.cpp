/*
 * Looks digits up in a table; the returning form runs the appending one on an empty string.
 */
#include "common/hex.h"

namespace tevla {

void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // 0x3f gives '3', then 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

}  // namespace tevla
