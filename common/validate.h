// The rules that user input must satisfy before anything reaches the relay: tunnel names, project
// names, Basic-auth credentials, IP allow-list entries and custom response headers.
// Each rule is a pure function of its input (no state, no I/O; safe from any thread). A broken
// rule is an Error of kind InvalidInput whose message is the text shown to the user; checks run
// in a fixed order and the first failing one decides.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <string>
#include <string_view>

#include "common/basic_auth_creds.h"
#include "common/error.h"

namespace tevla {

inline constexpr std::size_t kTunnelNameMinLength = 3;
inline constexpr std::size_t kTunnelNameMaxLength = 30;
inline constexpr std::size_t kProjectNameMinLength = 4;
inline constexpr std::size_t kProjectNameMaxLength = 20;

// Names a tunnel may not use, in this order; matched after look-alike digits are folded.
inline constexpr std::array<std::string_view, 24> kWellKnownBrands = {
    "tevla",    "google",   "gmail",     "youtube",   "apple",    "icloud",
    "microsoft", "outlook", "office365", "amazon",    "paypal",   "visa",
    "mastercard", "facebook", "instagram", "whatsapp", "twitter", "linkedin",
    "netflix",  "spotify",  "dropbox",   "binance",   "coinbase", "metamask",
};

// A tunnel name (`--subdomain`): 3 to 30 of a-z, 0-9 and "-", no hyphen at either end, no "--",
// and no well-known brand.
Status validate_tunnel_name(std::string_view name);

// Whether `name` spells a well-known brand, also with look-alike digits ("g00gle", "paypa1").
bool uses_brand_name(std::string_view name);

// A project name: 4 to 20 of a-z, 0-9 and "-", no hyphen at either end, no "--".
Status validate_project_name(std::string_view name);

// How the command line reads a project name: white space trimmed at both ends, A-Z lowered.
std::string normalize_project_name(std::string_view typed);

// "USER:PASS", split at the first colon; user 3-50 characters, password 6-100, no control
// characters in either. Nothing is trimmed.
Result<BasicAuthCreds> parse_basic_auth(std::string_view text);

// One allow-list entry: an IPv4 or IPv6 address with an optional "/prefix".
struct AllowNetwork {
  boost::asio::ip::address address;
  unsigned prefix_length = 0;
};

// The entry is trimmed for the check only; callers keep and send the text as typed.
Result<AllowNetwork> parse_allow_entry(std::string_view entry);

// A custom response header, already split at the first colon and trimmed by the caller.
Status validate_header_rule(std::string_view name, std::string_view value);

}  // namespace tevla
