/*
 * Extracts credentials from an authorization field value: after_scheme isolates the single word
 * behind the scheme name, and for Basic decode_base64 then decodes it. Malformed input yields
 * nullopt. The bearer result is a view into the caller's text and must not outlive it, while the
 * Basic result owns its string.
 */
#include "relay/access/authorization.h"

#include <sodium.h>

#include "relay/access/ascii_case.h"

namespace tevla::relay {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The credentials after `scheme` and at least one space, trimmed; nothing for another scheme.
std::optional<std::string_view> after_scheme(std::string_view field_value, std::string_view scheme) {
  std::string_view value = trim(field_value);
  // The value must be strictly longer than the scheme, which keeps the index on the next line in
  // range: a bare "Bearer" stops here.
  if (value.size() <= scheme.size() || !ascii_iequals(value.substr(0, scheme.size()), scheme)) return std::nullopt;
  if (!is_space(value[scheme.size()])) return std::nullopt;
  std::string_view credentials = trim(value.substr(scheme.size()));
  if (credentials.empty()) return std::nullopt;
  for (char c : credentials) {
    if (is_space(c)) return std::nullopt;
  }
  return credentials;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size(), '\0');  // decoded text is never longer than its base64
  // Padded form first, then unpadded: "YTo=" passes the first round, "YTo" the second, both giving
  // "a:". Since `end` is passed, sodium can succeed before the end of the text, hence the
  // comparison.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(length);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_basic_credentials(std::string_view field_value) {
  auto encoded = after_scheme(field_value, "Basic");
  if (!encoded) return std::nullopt;
  auto decoded = decode_base64(*encoded);
  if (!decoded || decoded->find(':') == std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<std::string_view> parse_bearer_token(std::string_view field_value) {
  return after_scheme(field_value, "Bearer");
}

}  // namespace tevla::relay
