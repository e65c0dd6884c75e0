/*
 * Decodes base64 by packing four characters of six bits each into 24 bits and cutting those into
 * three bytes. The first flaw found ends the whole decoding, and no partial output is returned.
 */
#include "common/artifact/base64_strict.h"

#include "common/utf8.h"

namespace tevla::artifact {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

ArtifactResult<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  const auto invalid = ArtifactError::malformed(MalformedReason::NotBase64);
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty() || trimmed.size() % 4 != 0) return invalid;
  std::vector<std::uint8_t> out;
  out.reserve(trimmed.size() / 4 * 3);
  for (std::size_t at = 0; at < trimmed.size(); at += 4) {
    const std::string_view group = trimmed.substr(at, 4);
    std::size_t padding = 0;
    for (char c : group) padding += c == '=' ? 1 : 0;
    // Three padding characters would leave a single sextet, six bits, which is too little for one
    // byte.
    if (padding > 2) return invalid;
    // Padding stands only in the last `padding` places of its group.
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      if (group[i] == '=') return invalid;
    }
    std::uint32_t bits = 0;
    for (char c : group) {
      // Padding counts as zero bits so that the real ones still land in their places: "QQ==" gives
      // 0x410000, of which only the first byte, 0x41, is kept below.
      int value = c == '=' ? 0 : sextet(c);
      if (value < 0) return invalid;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits)};
    out.insert(out.end(), bytes, bytes + (3 - padding));
  }
  return out;
}

}  // namespace tevla::artifact
