/*
 * Splits, trims and validates a header option, and builds errors that quote the raw value through
 * quote_string_literal. The escaping keeps a value with line feeds or control characters on one
 * line of the message.
 */
#include "client/settings/header_option.h"

#include <fmt/format.h>

#include <cstdint>

#include "common/utf8.h"
#include "common/validate.h"

namespace tevla {

std::string quote_string_literal(std::string_view text) {
  std::string out = "\"";
  // Decoding first means the range test below sees whole characters; on raw bytes, 0x80 to 0x9F
  // would also match parts of multi-byte characters.
  for (const char32_t c : utf8::decode(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out += utf8::encode(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<protocol::HeaderPair> parse_header_option(std::string_view value) {
  // Only the first colon splits, so "X-Link: a:b" gives the value "a:b".
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("invalid --header {}: expected \"Name: Value\"", quote_string_literal(value)),
                 ErrorKind::InvalidInput);
  }
  const std::string_view name = utf8::trim(value.substr(0, colon));
  const std::string_view header_value = utf8::trim(value.substr(colon + 1));
  if (auto rule = validate_header_rule(name, header_value); !rule.ok()) {
    return Error(fmt::format("invalid --header {}: {}", quote_string_literal(value), rule.error().message()),
                 ErrorKind::InvalidInput);
  }
  return protocol::HeaderPair{std::string(name), std::string(header_value)};
}

}  // namespace tevla
