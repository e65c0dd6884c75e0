// libFuzzer target for the access rules' reading of a visitor's Authorization field.
//
// The input is a field value as a visitor may send it, plus a secret (from its end). Beyond "no
// crash, no sanitizer report" it traps when
//   - a bearer token read from the field is empty or holds white space;
//   - Basic credentials read from the field hold no colon;
//   - the credentials the client set are not admitted when presented the standard way (scheme in
//     any case, base64 with or without padding), or other credentials are;
//   - a tunnel's policy admits a request whose field does not carry its secret, or refuses one
//     that does.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol/message.h"
#include "relay/access/authorization.h"
#include "relay/access/tunnel_access_policy.h"

namespace {

std::string base64(std::string_view text, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

bool has_space(std::string_view text) {
  return text.find_first_of(" \t") != std::string_view::npos;
}

// The verdict of a policy on one request carrying `field` (or none).
bool admitted(const tevla::relay::AccessPolicy& policy, const std::optional<std::string>& field) {
  tevla::relay::HttpHead head;
  head.method = "GET";
  head.target = "/";
  if (field) head.fields.emplace_back("Authorization", *field);
  return !policy.check_request(head, boost::asio::ip::make_address("127.0.0.1")).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) return 0;
  FuzzedDataProvider input(data, size);
  const bool bearer = input.ConsumeBool();
  const bool upper = input.ConsumeBool();
  const bool padded = input.ConsumeBool();
  const std::string secret = input.ConsumeRandomLengthString(120);
  const std::string field = input.ConsumeRemainingBytesAsString();

  // Whatever comes, what is read is well formed.
  if (auto token = tevla::relay::parse_bearer_token(field); token && (token->empty() || has_space(*token))) {
    __builtin_trap();
  }
  if (auto credentials = tevla::relay::parse_basic_credentials(field);
      credentials && credentials->find(':') == std::string::npos) {
    __builtin_trap();
  }

  // A tunnel that asks for the secret: a bearer token (AI tunnel) or Basic credentials.
  tevla::protocol::Authenticate request;
  std::string presented;
  if (bearer) {
    if (secret.empty() || has_space(secret)) return 0;
    request.kind = tevla::protocol::TunnelKind::Ai;
    request.ai = tevla::protocol::AiConfig{secret};
    presented = (upper ? "BEARER " : "Bearer ") + secret;
  } else {
    const std::size_t colon = secret.find(':');
    if (colon == std::string::npos) return 0;
    request.kind = tevla::protocol::TunnelKind::Http;
    request.basic_auth.emplace();
    request.basic_auth->username = secret.substr(0, colon);
    request.basic_auth->password = secret.substr(colon + 1);
    const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    presented = (upper ? "basic " : "Basic ") + base64(secret, variant);
  }
  auto policy = tevla::relay::build_access_policy(request);
  if (!policy.ok()) return 0;  // refused rules never reach a visitor

  if (!admitted(**policy, presented)) __builtin_trap();
  if (admitted(**policy, std::nullopt)) __builtin_trap();
  // The fuzzed field is admitted exactly when it carries the secret.
  bool carries = false;
  if (bearer) {
    auto token = tevla::relay::parse_bearer_token(field);
    carries = token && *token == secret;
  } else {
    auto credentials = tevla::relay::parse_basic_credentials(field);
    carries = credentials && *credentials == secret;
  }
  if (admitted(**policy, field) != carries) __builtin_trap();
  return 0;
}
