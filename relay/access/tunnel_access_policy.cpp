/*
 * Turns a tunnel's Authenticate message into one policy object, then applies that object to
 * requests and response heads. build_access_policy checks the addresses, the custom headers and
 * the credentials in that order, and the first failure is returned in place of a policy. In the
 * finished policy the allow-list comes before the credentials, so an address that is not listed is
 * refused whatever it presents.
 */
#include "relay/access/tunnel_access_policy.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/validate.h"
#include "relay/access/access_pages.h"
#include "relay/access/ascii_case.h"
#include "relay/access/authorization.h"
#include "relay/access/header_rewrite.h"
#include "relay/access/ip_allow_list.h"
#include "relay/access/secret_digest.h"

namespace tevla::relay {
namespace {

constexpr std::string_view kLog = "tevla_relay::access";

enum class Scheme { Basic, Bearer };

// The single Authorization field of a request; two or more are as good as none.
std::optional<std::string_view> authorization_of(const HttpHead& head) {
  std::optional<std::string_view> found;
  for (const auto& [name, value] : head.fields) {
    if (!ascii_iequals(name, "authorization")) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

// scheme_ and secret_ are either both set or both empty, since build_access_policy fills them in
// the same branch. presents_secret dereferences both without a test and relies on check_request
// having seen a scheme first.
class TunnelAccessPolicy final : public AccessPolicy {
 public:
  TunnelAccessPolicy(IpAllowList allowed, std::optional<Scheme> scheme, std::optional<SecretDigest> secret,
                     bool ai, std::vector<ResponseHeader> headers)
      : allowed_(std::move(allowed)), scheme_(scheme), secret_(std::move(secret)), ai_(ai),
        headers_(std::move(headers)) {}

  // An empty result lets the request through; otherwise the result is the refusal to answer with.
  std::optional<RelayAnswer> check_request(const HttpHead& request,
                                           const boost::asio::ip::address& visitor) const override {
    if (!allowed_.allows(visitor)) {
      log::debug(kLog, "Refused {} {}: {} is not on the allow-list", request.method, request.target,
                 visitor.to_string());
      return address_refused_page(ai_);
    }
    if (!scheme_) return std::nullopt;
    if (presents_secret(request)) return std::nullopt;
    log::debug(kLog, "Refused {} {} from {}: no matching credentials", request.method, request.target,
               visitor.to_string());
    return *scheme_ == Scheme::Bearer ? bearer_required_answer() : basic_challenge_page();
  }

  void rewrite_response_head(const HttpHead& response, std::string& head_bytes) const override {
    (void)response;
    set_response_headers(head_bytes, headers_);
  }

 private:
  bool presents_secret(const HttpHead& request) const {
    auto field = authorization_of(request);
    if (!field) return false;
    if (*scheme_ == Scheme::Bearer) {
      auto token = parse_bearer_token(*field);
      return token && secret_->matches(*token);
    }
    // The decoded "user:pass" is compared as one text, so a mismatch does not tell which half was
    // wrong.
    auto credentials = parse_basic_credentials(*field);
    return credentials && secret_->matches(*credentials);
  }

  IpAllowList allowed_;
  std::optional<Scheme> scheme_;
  std::optional<SecretDigest> secret_;
  bool ai_;
  std::vector<ResponseHeader> headers_;
};

Error refused(std::string reason) { return Error(std::move(reason), ErrorKind::InvalidInput); }

// Stops at the first pair that breaks a rule. Accepted pairs keep their order and repeated names
// are kept too, so set_response_headers adds one field for each pair.
Result<std::vector<ResponseHeader>> checked_headers(const std::vector<protocol::HeaderPair>& pairs) {
  // Beyond the header rule: these two decide where a response ends, and a replaced value would
  // make the visitor read the stream differently from the relay.
  static constexpr std::string_view kFraming[] = {"content-length", "transfer-encoding"};
  std::vector<ResponseHeader> headers;
  for (const auto& [name, value] : pairs) {
    if (Status rule = validate_header_rule(name, value); !rule.ok()) {
      return refused(fmt::format("invalid custom header \"{}\": {}", name, rule.error().message()));
    }
    for (std::string_view framing : kFraming) {
      if (ascii_iequals(name, framing)) {
        return refused(fmt::format("invalid custom header \"{}\": {} may not be set by a tunnel", name, framing));
      }
    }
    headers.emplace_back(name, value);
  }
  return headers;
}

}  // namespace

Result<std::shared_ptr<const AccessPolicy>> build_access_policy(const protocol::Authenticate& request) {
  auto allowed = IpAllowList::parse(request.allowed_ips);
  if (!allowed.ok()) return std::move(allowed).error();
  auto headers = checked_headers(request.custom_headers);
  if (!headers.ok()) return std::move(headers).error();

  // Both stay empty for a tunnel that asked for no credentials, and the policy then checks the
  // address alone.
  std::optional<Scheme> scheme;
  std::optional<SecretDigest> secret;
  const bool ai = request.kind == protocol::TunnelKind::Ai;
  if (ai) {
    // A missing ai section and an empty token are both refused, so an AI tunnel cannot end up with
    // a policy that asks for no credentials.
    if (!request.ai || request.ai->token.empty()) return refused("an AI tunnel needs a bearer token");
    if (request.basic_auth) {
      return refused("an AI tunnel is protected by its bearer token and cannot also ask for Basic credentials");
    }
    scheme = Scheme::Bearer;
    secret.emplace(request.ai->token);
  } else if (request.basic_auth) {
    scheme = Scheme::Basic;
    // Joined exactly as a visitor's Basic credentials decode, because the digests match only for
    // identical bytes: "ann" and "x1" are kept as "ann:x1".
    secret.emplace(request.basic_auth->username + ":" + request.basic_auth->password);
  }
  return std::shared_ptr<const AccessPolicy>(std::make_shared<TunnelAccessPolicy>(
      std::move(allowed).value(), scheme, std::move(secret), ai, std::move(headers).value()));
}

}  // namespace tevla::relay
