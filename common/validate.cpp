/*
 * Checks user-supplied names, credentials, network ranges and header rules, returning either
 * success or an InvalidInput error with a message for the user. The public functions run cheap
 * shape checks first and lean on small helpers for character classes, brand matching and number
 * parsing. Text that may hold non-ASCII characters is decoded to code points before it is counted
 * or classified, while parsed credentials keep their original bytes. The one shared object is a
 * table of folded brand names, built on first use and constant afterwards.
 */
#include "common/validate.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace tevla {
namespace {

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::InvalidInput); }

bool is_lower_alnum_or_hyphen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// True for empty text, so callers rely on their length check to refuse that. Bytes of non-ASCII
// characters fall outside the ranges and fail.
bool only_lower_alnum_or_hyphen(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_lower_alnum_or_hyphen);
}

// The emptiness test comes first because front() and back() are undefined on an empty view.
bool has_edge_hyphen(std::string_view text) {
  return !text.empty() && (text.front() == '-' || text.back() == '-');
}

// Reads look-alike digits as the letters they imitate; `one_as` is what "1" becomes.
std::string fold_look_alikes(std::string_view text, char one_as) {
  std::string out(text);
  for (char& c : out) {
    // Digits without an entry, such as 2, 6 and 9, stay as they are. The length never changes.
    switch (c) {
      case '0': c = 'o'; break;
      case '1': c = one_as; break;
      case '3': c = 'e'; break;
      case '4': c = 'a'; break;
      case '5': c = 's'; break;
      case '7': c = 't'; break;
      case '8': c = 'b'; break;
      default: break;
    }
  }
  return out;
}

// Looks for a brand in two ways: as a whole hyphen-separated segment, and, for longer brands,
// anywhere in the text with its hyphens removed. Both arguments must already be folded the same
// way.
bool form_uses_brand(std::string_view form, const std::vector<std::string>& brands) {
  std::vector<std::string_view> segments;
  std::string joined;
  std::size_t start = 0;
  while (true) {
    const std::size_t hyphen = form.find('-', start);
    const std::string_view segment = form.substr(start, hyphen == std::string_view::npos ? hyphen : hyphen - start);
    segments.push_back(segment);
    joined.append(segment);
    if (hyphen == std::string_view::npos) break;
    start = hyphen + 1;
  }
  for (const std::string& brand : brands) {
    if (std::find(segments.begin(), segments.end(), brand) != segments.end()) return true;
    // Brands of five letters or fewer must fill a segment, so "pineapple" is not taken for
    // "apple". Longer ones match across hyphens: "my-goo-gle" joins to "mygoogle", which contains
    // "google".
    if (brand.size() > 5 && joined.find(brand) != std::string::npos) return true;
  }
  return false;
}

bool is_header_name_char(char32_t c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // Must precede the cast to char, which could otherwise turn a larger code point into an allowed
  // ASCII character.
  if (c >= 0x80) return false;
  const char ascii = static_cast<char>(c);
  return (ascii >= 'A' && ascii <= 'Z') || (ascii >= 'a' && ascii <= 'z') || (ascii >= '0' && ascii <= '9') ||
         kSpecials.find(ascii) != std::string_view::npos;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  // Changes A-Z alone and ignores the locale, so bytes of multi-byte UTF-8 sequences pass through
  // intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Covers C0, DEL and the C1 range U+0080 to U+009F, so it needs decoded code points; raw UTF-8
// continuation bytes would be mistaken for C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Code points that do not show as themselves; an approximation of "printable" that covers the
// controls, format characters, combining marks, spaces other than U+0020 (which would read as
// one) and private-use characters a header name could plausibly carry.
bool shows_escaped(char32_t c) {
  const bool space = c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
                     c == 0x3000;
  const bool private_use = (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
  return is_control(c) || space || private_use || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF;
}

// A character as a character literal shows it: quoted, with escapes for the invisible ones.
std::string char_literal(char32_t c) {
  std::string body;
  switch (c) {
    case U'\0': body = "\\0"; break;
    case U'\t': body = "\\t"; break;
    case U'\n': body = "\\n"; break;
    case U'\r': body = "\\r"; break;
    case U'\'': body = "\\'"; break;
    case U'\\': body = "\\\\"; break;
    default:
      body = shows_escaped(c) ? fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)) : utf8::encode(c);
  }
  return "'" + body + "'";
}

// An unsigned 32-bit decimal number with at most one leading "+".
bool parse_prefix(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so the 64-bit value cannot overflow however long the text is.
    // Leading zeros are accepted.
    if (value > 0xFFFFFFFFull) return false;
  }
  out = value;
  return true;
}

}  // namespace

Status validate_tunnel_name(std::string_view name) {
  // Lengths are in bytes, which equals characters for any name that passes the next check.
  if (name.size() < kTunnelNameMinLength || name.size() > kTunnelNameMaxLength) {
    return invalid(fmt::format("a tunnel name must be {} to {} characters", kTunnelNameMinLength, kTunnelNameMaxLength));
  }
  if (!only_lower_alnum_or_hyphen(name)) {
    return invalid("a tunnel name may contain only lowercase letters, digits and hyphens");
  }
  if (has_edge_hyphen(name)) return invalid("a tunnel name may not start or end with a hyphen");
  if (name.find("--") != std::string_view::npos) {
    return invalid("a tunnel name may not contain \"--\", which separates the name from the project");
  }
  if (uses_brand_name(name)) return invalid("a tunnel name may not use the name of a well-known brand");
  return ok_status();
}

bool uses_brand_name(std::string_view name) {
  // Brands are folded too, because a folded name is compared with them: "office365" becomes
  // "officee6s" on both sides. The static is initialized once, even with concurrent first calls.
  static const std::vector<std::string> folded_brands = [] {
    std::vector<std::string> out;
    for (std::string_view brand : kWellKnownBrands) out.push_back(fold_look_alikes(brand, 'l'));
    return out;
  }();
  // A "1" can imitate either letter, so both readings are tried: "goog1e" matches with l,
  // "1nstagram" with i.
  return form_uses_brand(fold_look_alikes(name, 'l'), folded_brands) ||
         form_uses_brand(fold_look_alikes(name, 'i'), folded_brands);
}

// Brands are not checked here, so "google" is a valid project name.
Status validate_project_name(std::string_view name) {
  if (name.size() < kProjectNameMinLength || name.size() > kProjectNameMaxLength) {
    return invalid(fmt::format("a project is {} to {} characters", kProjectNameMinLength, kProjectNameMaxLength));
  }
  if (!only_lower_alnum_or_hyphen(name)) {
    return invalid("a project may contain only lowercase letters, digits and hyphens");
  }
  if (has_edge_hyphen(name) || name.find("--") != std::string_view::npos) {
    return invalid("a project may not start or end with a hyphen or contain \"--\"");
  }
  return ok_status();
}

std::string normalize_project_name(std::string_view typed) {
  return ascii_lowercase(utf8::trim(typed));
}

Result<BasicAuthCreds> parse_basic_auth(std::string_view text) {
  // Splitting at the first colon means a password may contain colons but a username cannot.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return invalid("expected USER:PASS — no ':' found");
  // Limits apply to code points, not bytes, so an accented letter encoded as one code point counts
  // once.
  const std::u32string user = utf8::decode(text.substr(0, colon));
  const std::u32string password = utf8::decode(text.substr(colon + 1));
  if (user.size() < 3 || user.size() > 50) return invalid(fmt::format("the username must be {}-{} characters", 3, 50));
  if (password.size() < 6 || password.size() > 100) {
    return invalid(fmt::format("the password must be {}-{} characters", 6, 100));
  }
  const auto has_control = [](const std::u32string& s) { return std::any_of(s.begin(), s.end(), is_control); };
  if (has_control(user) || has_control(password)) return invalid("credentials may not contain control characters");
  // Returns the bytes as typed, not the decoded form, in which malformed sequences have become
  // U+FFFD.
  return BasicAuthCreds{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Result<AllowNetwork> parse_allow_entry(std::string_view entry) {
  const std::string_view trimmed = utf8::trim(entry);
  if (trimmed.empty()) return invalid("the entry is empty");
  const std::size_t slash = trimmed.find('/');
  // Without a slash, find gives npos and substr takes the whole text. The copy supplies the
  // terminating null that inet_pton needs.
  const std::string address_text(trimmed.substr(0, slash));

  AllowNetwork network;
  unsigned max_prefix;
  // inet_pton takes exactly the dotted-decimal and standard IPv6 forms (no zone, no brackets).
  boost::asio::ip::address_v4::bytes_type v4{};
  boost::asio::ip::address_v6::bytes_type v6{};
  if (inet_pton(AF_INET, address_text.c_str(), v4.data()) == 1) {
    network.address = boost::asio::ip::address_v4(v4);
    max_prefix = 32;
  } else if (inet_pton(AF_INET6, address_text.c_str(), v6.data()) == 1) {
    network.address = boost::asio::ip::address_v6(v6);
    max_prefix = 128;
  } else {
    return invalid("expected an IP address like 1.2.3.4 or a range like 10.0.0.0/24");
  }

  // A bare address means a single host: /32 for IPv4 or /128 for IPv6.
  network.prefix_length = max_prefix;
  if (slash != std::string_view::npos) {
    std::uint64_t prefix = 0;
    // A trailing slash with nothing after it is refused here, not read as a missing prefix.
    if (!parse_prefix(trimmed.substr(slash + 1), prefix)) return invalid("the part after '/' must be a number");
    if (prefix > max_prefix) return invalid(fmt::format("the prefix length must be at most {}", max_prefix));
    network.prefix_length = static_cast<unsigned>(prefix);
  }
  return network;
}

Status validate_header_rule(std::string_view name, std::string_view value) {
  if (name.empty()) return invalid("the header name is empty");
  // Malformed UTF-8 decodes to U+FFFD, which is not a header name character, so such names are
  // refused as well.
  for (char32_t c : utf8::decode(name)) {
    if (!is_header_name_char(c)) {
      return invalid(fmt::format("the header name contains an invalid character {}", char_literal(c)));
    }
  }
  static constexpr std::array<std::string_view, 3> kForbidden = {"set-cookie", "set-cookie2", "clear-site-data"};
  // Header names are case-insensitive, so "Set-Cookie" must meet the lowercase list in the same
  // form.
  const std::string lowered = ascii_lowercase(name);
  for (std::string_view forbidden : kForbidden) {
    if (lowered == forbidden) return invalid(fmt::format("{} may not be set by a tunnel", forbidden));
  }
  for (char32_t c : utf8::decode(value)) {
    // Tab is the one control character let through. An empty value skips the loop and is accepted.
    if (c != U'\t' && is_control(c)) return invalid("the header value contains a control character");
  }
  return ok_status();
}

}  // namespace tevla
