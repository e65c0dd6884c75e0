/*
 * Each function picks the status, extra header lines and body, and leaves assembling the response
 * to html_page or make_answer. The JSON bodies come from json_error, and no state is kept between
 * calls.
 */
#include "relay/access/access_pages.h"

#include <fmt/format.h>

#include "relay/ingress/relay_pages.h"

namespace tevla::relay {
namespace {

constexpr std::string_view kJson = "application/json";

// The error object OpenAI-style clients look for.
std::string json_error(std::string_view message, std::string_view code) {
  // Doubled braces are fmt's escape for literal ones. Both arguments go in verbatim, without JSON
  // escaping, so pass only text free of quotes, backslashes and control characters, as the
  // literals below are.
  return fmt::format(R"({{"error":{{"message":"{}","type":"invalid_request_error","param":null,"code":"{}"}}}})",
                     message, code) +
         "\n";
}

}  // namespace

RelayAnswer basic_challenge_page() {
  return html_page(401, "Unauthorized", "This tunnel needs a user name and password.",
                   "WWW-Authenticate: Basic realm=\"tevla\", charset=\"UTF-8\"\r\n");
}

RelayAnswer bearer_required_answer() {
  return make_answer(401, "Unauthorized", "WWW-Authenticate: Bearer realm=\"tevla\"\r\n", kJson,
                     json_error("Missing or invalid bearer token: send the tunnel's token in an "
                                "'Authorization: Bearer <token>' header.",
                                "invalid_api_key"));
}

RelayAnswer address_refused_page(bool json) {
  constexpr std::string_view kText = "Your address is not allowed to reach this tunnel.";
  if (json) return make_answer(403, "Forbidden", "", kJson, json_error(kText, "address_not_allowed"));
  return html_page(403, "Forbidden", kText);
}

}  // namespace tevla::relay
