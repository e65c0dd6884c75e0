#include "relay/access/tunnel_access_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tevla::relay {
namespace {

namespace ip = boost::asio::ip;

protocol::Authenticate http_tunnel() {
  protocol::Authenticate request;
  request.api_key = "key";
  request.target_port = 8080;
  return request;
}

protocol::Authenticate ai_tunnel(std::string token) {
  protocol::Authenticate request = http_tunnel();
  request.kind = protocol::TunnelKind::Ai;
  request.ai = protocol::AiConfig{std::move(token)};
  return request;
}

HttpHead request_with(std::vector<std::pair<std::string, std::string>> fields) {
  HttpHead head;
  head.method = "GET";
  head.target = "/";
  head.fields = std::move(fields);
  return head;
}

std::shared_ptr<const AccessPolicy> built(const protocol::Authenticate& request) {
  auto policy = build_access_policy(request);
  EXPECT_TRUE(policy.ok()) << policy.error().message();
  return policy.ok() ? *policy : nullptr;
}

// The status the policy answers with, 0 when the request goes through.
int verdict(const AccessPolicy& policy, const HttpHead& head, const char* visitor = "127.0.0.1") {
  auto answer = policy.check_request(head, ip::make_address(visitor));
  return answer ? answer->status : 0;
}

TEST(TunnelAccessPolicy, RefusesRulesItCannotApply) {
  struct Case {
    const char* what;
    protocol::Authenticate request;
    const char* reason;
  };
  auto with_ip = [](std::string entry) {
    auto r = http_tunnel();
    r.allowed_ips = {"127.0.0.1", std::move(entry)};
    return r;
  };
  auto with_header = [](std::string name, std::string value) {
    auto r = http_tunnel();
    r.custom_headers = {{"X-Ok", "fine"}, {std::move(name), std::move(value)}};
    return r;
  };
  auto ai_with_basic = ai_tunnel("tok_123456789");
  ai_with_basic.basic_auth = protocol::BasicAuthCreds{"user", "password"};
  auto ai_without_token = http_tunnel();
  ai_without_token.kind = protocol::TunnelKind::Ai;
  const std::vector<Case> cases = {
      {"bad allow-list entry", with_ip("10.0.0.0/40"),
       "invalid allow-list entry \"10.0.0.0/40\": the prefix length must be at most 32"},
      {"header name", with_header("X Bad", "v"),
       "invalid custom header \"X Bad\": the header name contains an invalid character ' '"},
      {"forbidden header", with_header("Set-Cookie", "a=b"),
       "invalid custom header \"Set-Cookie\": set-cookie may not be set by a tunnel"},
      {"value with a line break", with_header("X-Inject", "a\r\nSet-Cookie: b"),
       "invalid custom header \"X-Inject\": the header value contains a control character"},
      {"framing header", with_header("Content-Length", "0"),
       "invalid custom header \"Content-Length\": content-length may not be set by a tunnel"},
      {"framing header", with_header("transfer-encoding", "chunked"),
       "invalid custom header \"transfer-encoding\": transfer-encoding may not be set by a tunnel"},
      {"AI tunnel without token", ai_without_token, "an AI tunnel needs a bearer token"},
      {"AI tunnel with an empty token", ai_tunnel(""), "an AI tunnel needs a bearer token"},
      {"AI tunnel with Basic credentials", ai_with_basic,
       "an AI tunnel is protected by its bearer token and cannot also ask for Basic credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto policy = build_access_policy(c.request);
    ASSERT_FALSE(policy.ok());
    EXPECT_EQ(policy.error().message(), c.reason);
  }
}

TEST(TunnelAccessPolicy, BasicCredentials) {
  auto request = http_tunnel();
  request.basic_auth = protocol::BasicAuthCreds{"demo", "blanket58"};
  auto policy = built(request);
  ASSERT_TRUE(policy);
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Basic ZGVtbzpibGFua2V0NTg="}}, 0},                // demo:blanket58
      {{{"authorization", "basic ZGVtbzpibGFua2V0NTg="}}, 0},
      {{}, 401},
      {{{"Authorization", "Basic ZGVtbzpibGFua2V0NTk="}}, 401},              // demo:blanket59
      {{{"Authorization", "Basic ZGVtbzpibGFua2V0NTg"}}, 0},                 // unpadded
      {{{"Authorization", "Basic ZGVtbzpibGFua2V0NTg=!"}}, 401},             // malformed
      {{{"Authorization", "Bearer ZGVtbzpibGFua2V0NTg="}}, 401},
      {{{"Authorization", "Basic ZGVtbzpibGFua2V0NTg="},                     // two fields: ambiguous
        {"Authorization", "Basic ZGVtbzpibGFua2V0NTk="}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.empty() ? "none" : c.fields[0].second);
    EXPECT_EQ(verdict(*policy, request_with(c.fields)), c.status);
  }
  auto answer = policy->check_request(request_with({}), ip::make_address("127.0.0.1"));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->bytes.find("\r\nWWW-Authenticate: Basic realm=\"tevla\""), std::string::npos) << answer->bytes;
}

TEST(TunnelAccessPolicy, BearerToken) {
  auto policy = built(ai_tunnel("tok_secret_123"));
  ASSERT_TRUE(policy);
  struct Case {
    const char* authorization;  // null: no field
    int status;
  };
  const std::vector<Case> cases = {
      {"Bearer tok_secret_123", 0},   {"bearer  tok_secret_123 ", 0}, {nullptr, 401},
      {"Bearer tok_secret_12", 401},  {"Bearer tok_secret_1234", 401}, {"Basic dG9rX3NlY3JldF8xMjM=", 401},
      {"tok_secret_123", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "none");
    std::vector<std::pair<std::string, std::string>> fields;
    if (c.authorization) fields.emplace_back("Authorization", c.authorization);
    EXPECT_EQ(verdict(*policy, request_with(fields)), c.status);
  }
  auto answer = policy->check_request(request_with({}), ip::make_address("127.0.0.1"));
  ASSERT_TRUE(answer);
  const std::size_t body = answer->bytes.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(answer->bytes.find("Content-Type: application/json"), std::string::npos);
  auto json = nlohmann::json::parse(answer->bytes.substr(body + 4));
  EXPECT_TRUE(json["error"]["message"].is_string());
  EXPECT_EQ(json["error"]["code"], "invalid_api_key");
}

TEST(TunnelAccessPolicy, AllowListBeforeCredentials) {
  auto request = http_tunnel();
  request.allowed_ips = {"127.0.0.1", "10.0.0.0/8"};
  request.basic_auth = protocol::BasicAuthCreds{"demo", "blanket58"};
  auto policy = built(request);
  ASSERT_TRUE(policy);
  const auto good = request_with({{"Authorization", "Basic ZGVtbzpibGFua2V0NTg="}});
  EXPECT_EQ(verdict(*policy, good, "127.0.0.1"), 0);
  EXPECT_EQ(verdict(*policy, good, "::ffff:10.1.2.3"), 0);
  EXPECT_EQ(verdict(*policy, good, "127.0.0.2"), 403);
  EXPECT_EQ(verdict(*policy, request_with({}), "127.0.0.2"), 403);
  EXPECT_EQ(verdict(*policy, request_with({}), "127.0.0.1"), 401);
}

TEST(TunnelAccessPolicy, OpenTunnelAllowsAllAndSetsHeaders) {
  auto request = http_tunnel();
  request.custom_headers = {{"X-Frame-Options", "DENY"}};
  auto policy = built(request);
  ASSERT_TRUE(policy);
  EXPECT_EQ(verdict(*policy, request_with({}), "203.0.113.7"), 0);
  std::string head = "HTTP/1.1 200 OK\r\nx-frame-options: SAMEORIGIN\r\nContent-Length: 0\r\n\r\n";
  HttpHead parsed;
  parsed.status = 200;
  policy->rewrite_response_head(parsed, head);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Frame-Options: DENY\r\n\r\n");
}

}  // namespace
}  // namespace tevla::relay
