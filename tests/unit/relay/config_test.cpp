#include "relay/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay/api_keys.h"
#include "tevla/build_settings.h"

namespace tevla::relay {
namespace {

TEST(RelayConfig, EmptyDocumentGivesTheLocalDefaults) {
  auto config = parse_relay_config("");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->quic_listen.text(), "127.0.0.1:4433");
  EXPECT_EQ(config->http_listen.text(), "127.0.0.1:8080");
  EXPECT_EQ(config->certificate_file, build::kDefaultRelayCertFile);
  EXPECT_EQ(config->private_key_file, build::kDefaultRelayKeyFile);
  EXPECT_EQ(config->public_domain, build::kPublicTunnelDomain);
  EXPECT_EQ(config->ephemeral_lifetime, std::chrono::hours(24));
  EXPECT_EQ(config->visitor_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config->visitor_keepalive_timeout, std::chrono::seconds(75));
  EXPECT_EQ(config->visitor_stream_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(config->max_visitor_connections);  // derived from the descriptor limit at start
  EXPECT_EQ(config->max_visitor_connections_per_tunnel, 1000u);
  EXPECT_FALSE(config->event_loops);  // one per core
  EXPECT_TRUE(config->accounts.empty());
}

TEST(RelayConfig, FullDocument) {
  const std::string hash = hash_api_key("k1");
  auto config = parse_relay_config(R"(
quic_listen: "[::1]:0"
http_listen: 127.0.0.1:0
public_domain: tunnels.example
public_port: 443
min_client_version: 0.20.0
latest_client_version: "0.31.0"
ephemeral_lifetime: 90s
visitor_header_timeout: 5s
visitor_keepalive_timeout: 2m
visitor_stream_timeout: 3s
max_visitor_connections: 5000
max_visitor_connections_per_tunnel: 20
event_loops: 4
accounts:
  - name: alice
    projects:
      - {slug: alpha, name: Alpha}
      - slug: beta-team
    default_project: beta-team
    keys: [")" + hash + R"("]
)");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->quic_listen.host, "::1");
  EXPECT_EQ(config->quic_listen.text(), "[::1]:0");
  EXPECT_EQ(config->public_port, 443);
  EXPECT_EQ(config->ephemeral_lifetime, std::chrono::seconds(90));
  EXPECT_EQ(config->visitor_header_timeout, std::chrono::seconds(5));
  EXPECT_EQ(config->visitor_keepalive_timeout, std::chrono::seconds(120));
  EXPECT_EQ(config->visitor_stream_timeout, std::chrono::seconds(3));
  EXPECT_EQ(config->max_visitor_connections, 5000u);
  EXPECT_EQ(config->max_visitor_connections_per_tunnel, 20u);
  EXPECT_EQ(config->event_loops, 4u);
  ASSERT_EQ(config->accounts.size(), 1u);
  const Account& alice = config->accounts[0];
  EXPECT_EQ(alice.default_project, "beta-team");
  EXPECT_EQ(alice.find_project("beta-team")->name, "beta-team");  // the name defaults to the slug
  EXPECT_EQ(find_account_by_key(*config, "k1"), &alice);
  EXPECT_EQ(find_account_by_key(*config, "k2"), nullptr);

  // What render writes, parse reads back as the same record.
  auto again = parse_relay_config(render_relay_config(*config));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(render_relay_config(*again), render_relay_config(*config));
}

// Values yaml-cpp would write back as other text: each must come back from a rewrite as it was.
TEST(RelayConfig, AwkwardValuesSurviveARewrite) {
  const std::vector<std::string> documents = {
      "certificate: \"x\\r\"\n",
      "private_key: \"wU:\\r\\rU:\\rg\\r\\r\"\n",
      "public_domain: \"\\ta b\"\n",
      "quic_listen: \"a\\rb:1\"\n",
      "certificate: \"~\"\npublic_domain: \"null\"\n",
      "certificate: \"- x #y\"\n",
  };
  for (const std::string& yaml : documents) {
    SCOPED_TRACE(yaml);
    auto config = parse_relay_config(yaml);
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto again = parse_relay_config(render_relay_config(*config));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->certificate_file, config->certificate_file);
    EXPECT_EQ(again->private_key_file, config->private_key_file);
    EXPECT_EQ(again->public_domain, config->public_domain);
    EXPECT_EQ(again->quic_listen.host, config->quic_listen.host);
  }
}

TEST(RelayConfig, Errors) {
  const std::string account = "accounts:\n  - name: a\n    projects: [{slug: alpha}]\n";
  struct Case {
    std::string yaml, message_part;
  };
  const std::vector<Case> cases = {
      {"quic_listen: 1:2\nquic_listen: 1:3\n", "duplicate key `quic_listen` in the configuration at line 2"},
      {"colour: blue\n", "unknown key `colour`"},
      {"http_listen: localhost\n", "is not host:port"},
      {"http_listen: ':99999'\n", "has no host"},
      {"ephemeral_lifetime: 0\n", "not a duration"},
      {"ephemeral_lifetime: 5d\n", "not a duration"},
      {"ephemeral_lifetime: 9999999999s\n", "`9999999999s` is longer than 100 years"},
      {"min_client_version: v1\n", "must be a version"},
      {"visitor_header_timeout: 0s\n", "`visitor_header_timeout`: `0s` is not a duration"},
      {"visitor_keepalive_timeout: soon\n", "`visitor_keepalive_timeout`: `soon` is not a duration"},
      {"visitor_stream_timeout: -1s\n", "`visitor_stream_timeout`: `-1s` is not a duration"},
      {"max_visitor_connections: 0\n", "`max_visitor_connections` must be a whole number"},
      {"max_visitor_connections_per_tunnel: -5\n", "`max_visitor_connections_per_tunnel` must be a whole number"},
      {"max_visitor_connections: 99999999999\n", "`max_visitor_connections` must be a whole number"},
      {"event_loops: 1000\n", "`event_loops` must be a whole number from 1 to 256"},
      {"event_loops: two\n", "`event_loops` must be a whole number"},
      {"public_port: 0\n", "public_port"},
      {"accounts:\n  - name: a\n    projects: [{slug: ab}]\n", "project `ab`: a project is 4 to 20 characters"},
      {"accounts:\n  - name: a\n    projects: []\n", "account `a` has no project"},
      {"accounts:\n  - name: a\n    projects: [{slug: alpha}]\n    default_project: beta\n",
       "default_project `beta` is not one of its projects"},
      {account + "    keys: [tvk_plaintext]\n", "sha256:"},
      {account + account.substr(10), "account `a` is listed twice"},
      {account + "  - name: b\n    projects: [{slug: alpha}]\n", "project `alpha` belongs to more than one account"},
      {"accounts: [name: a\n", "line"},
      // A quote never closed: yaml-cpp alone reads the keys after it into the value.
      {"public_domain: \"tunnels.example\nhttp_listen: 127.0.0.1:80\n" + account,
       "while scanning a quoted scalar, found unexpected end of stream"},
      // Names are shown to people and written back by add-key: text, no control characters.
      {"accounts:\n  - name: a\n    projects: [{slug: alpha, name: Te\xff" "am}]\n",
       "not UTF-8 text or a control character (line 3)"},
      {"accounts:\n  - name: a\n    projects: [{slug: alpha, name: \"Team\\r\"}]\n", "`name` may not hold control"},
      {"accounts:\n  - name: a\n    projects: [{slug: alpha, name: \"A\\e[2J\"}]\n", "`name` may not hold control"},
      {"accounts:\n  - name: \"a\\u0085b\"\n    projects: [{slug: alpha}]\n", "`name` may not hold control"},
      {"accounts:\n  - name: a\xc3\n    projects: [{slug: alpha}]\n", "not UTF-8 text or a control character (line 2)"},
      // Stray bytes anywhere, even in a value no one reads back as text.
      {"public_domain: taalhX}\n      - e\xff\xff\r ", "not UTF-8 text or a control character (line 2)"},
      {"accounts:\n  - name: a" + std::string(1, '\0') + "b\n    projects: [{slug: alpha}]\n",
       "not UTF-8 text or a control character (line 2)"},
      {"quic_listen: \"[[x]:1\"\n", "`[[x]:1` is not host:port"},
      {"http_listen: \"a]:1\"\n", "`a]:1` is not host:port"},
      // yaml-cpp reads these two escapes as single bytes that are not UTF-8.
      {"http_listen: \"[a\\_b]:8080\"\n", "`http_listen` must be UTF-8 text"},
      {"public_domain: \"a\\Nb\"\n", "`public_domain` must be UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = parse_relay_config(c.yaml);
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().message().find(c.message_part), std::string::npos) << config.error().message();
  }
}

TEST(RelayConfig, GlobalVisitorCapLeavesDescriptorsFree) {
  struct Case {
    std::uint64_t limit;
    std::uint32_t cap;
  };
  for (const Case& c : std::vector<Case>{{1024, 922}, {20000, 18000}, {100, 36}, {50, 16}, {1u << 20, 943719}}) {
    EXPECT_EQ(default_max_visitor_connections(c.limit), c.cap) << c.limit;
  }
}

TEST(RelayConfig, SaveReplacesTheFileAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("tevla-relay-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "relay.yaml";
  RelayConfig config = default_relay_config();
  config.accounts.push_back({"alice", {{"alpha", "Alpha"}}, "alpha", {hash_api_key("secret")}});
  ASSERT_TRUE(save_relay_config(path, config).ok());
  auto loaded = load_relay_config(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_NE(find_account_by_key(*loaded, "secret"), nullptr);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  // The key itself is nowhere in the file.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("secret"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(ApiKeys, GeneratedKeysAreDistinctAndHashStably) {
  const std::string a = generate_api_key(), b = generate_api_key();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("tvk_", 0), 0u);
  EXPECT_EQ(a.size(), 4u + 43u);
  EXPECT_TRUE(is_key_hash(hash_api_key(a)));
  EXPECT_EQ(hash_api_key(a), hash_api_key(a));
  EXPECT_NE(hash_api_key(a), hash_api_key(b));
  // SHA-256 of "abc", a published test vector.
  EXPECT_EQ(hash_api_key("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(is_key_hash("sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

}  // namespace
}  // namespace tevla::relay
