// Checks and normalisation of single command-line values. Each returns the value for the record
// or an Error whose message is the reason shown in the "invalid value" usage error. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/basic_auth_creds.h"
#include "common/error.h"

namespace tevla {

// A decimal integer within [low, high]: "invalid digit found in string", "cannot parse integer
// from empty string", or "{n} is not in {low}..={high}".
Result<std::uint16_t> parse_port_value(std::string_view text, std::uint16_t low, std::uint16_t high);

// A tunnel name, checked as typed and returned unchanged.
Result<std::string> parse_tunnel_name_value(std::string_view text);

// A project name, trimmed and lower-cased, then checked; the normalised name is returned.
Result<std::string> parse_project_name_value(std::string_view text);

// One allow-list entry, checked; returned exactly as typed.
Result<std::string> parse_allow_ip_value(std::string_view text);

// "USER:PASS" credentials.
Result<BasicAuthCreds> parse_basic_auth_value(std::string_view text);

}  // namespace tevla
