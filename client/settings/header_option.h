// One `--header "Name: Value"` value turned into the (name, value) pair the relay is asked to
// add to responses, or the error shown to the user. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/protocol/records.h"

namespace tevla {

// Split at the first ':', both parts trimmed, then the header rule. Errors (InvalidInput) quote
// the value as given: "invalid --header \"X-Frame\": expected \"Name: Value\"".
Result<protocol::HeaderPair> parse_header_option(std::string_view value);

// `text` as a double-quoted string literal: '"' and '\' escaped, and control characters as
// \t, \r, \n, \0 or \u{hex}, so that an odd value shows exactly what was typed.
std::string quote_string_literal(std::string_view text);

}  // namespace tevla
