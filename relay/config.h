// The relay's configuration: where it listens, which certificate it presents, the public tunnel
// domain, the accounts with their projects and API-key hashes, and the client version policy.
// Read from a YAML file; every key is optional and has a default that works on one machine.
// API keys are never stored: only "sha256:<64 hex digits>" of each key (see relay/api_keys.h).
// Plain values; loading and saving are synchronous file operations, safe from any one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tevla::relay {

struct ProjectEntry {
  std::string slug;
  std::string name;
};

struct Account {
  std::string name;
  std::vector<ProjectEntry> projects;
  std::string default_project;          // the slug of one of `projects`
  std::vector<std::string> key_hashes;  // "sha256:<hex>", as stored in the file

  const ProjectEntry* find_project(std::string_view slug) const;
};

// A host and port to listen on, as written ("127.0.0.1:4433", "[::1]:0").
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;

  std::string text() const;
};

struct RelayConfig {
  ListenAddress quic_listen{"127.0.0.1", 4433};
  std::string certificate_file;  // PEM; default: the build's primary relay certificate
  std::string private_key_file;
  ListenAddress http_listen{"127.0.0.1", 8080};
  std::string public_domain;             // default: the build's public tunnel domain
  std::optional<std::uint16_t> public_port;  // port in public addresses; default: http_listen's
  std::optional<std::string> min_client_version;
  std::optional<std::string> latest_client_version;
  std::optional<std::string> release_notes_url;
  std::chrono::seconds ephemeral_lifetime{std::chrono::hours(24)};
  // Visitors on the public HTTP side: a request head must be complete this long after its first
  // byte (else 408); an idle keep-alive connection is closed after this long between requests.
  std::chrono::seconds visitor_header_timeout{30};
  std::chrono::seconds visitor_keepalive_timeout{75};
  // A routed visitor waits this long for one of the streams the tunnel's client allows (else 503).
  std::chrono::seconds visitor_stream_timeout{10};
  // Open visitor connections at once, for the whole relay (default: derived from the descriptor
  // limit at start, see default_max_visitor_connections) and per tunnel; beyond them, 503.
  std::optional<std::uint32_t> max_visitor_connections;
  std::uint32_t max_visitor_connections_per_tunnel = 1000;
  // Event loops (threads) the relay runs tunnels on; default: the number of cores.
  std::optional<std::uint32_t> event_loops;
  std::vector<Account> accounts;

  const Account* find_account(std::string_view name) const;
};

// The defaults alone (no accounts).
RelayConfig default_relay_config();

// Parses and checks a whole document; errors name the key and its line.
Result<RelayConfig> parse_relay_config(std::string_view yaml_text);

// Reads `path`; a missing file is an error of kind NotFound.
Result<RelayConfig> load_relay_config(const std::filesystem::path& path);

// The YAML text of `config` (defaults included, so the file documents itself).
std::string render_relay_config(const RelayConfig& config);

// Writes `config` to `path` through a temporary file in the same folder and a rename, so a
// reader never sees a half-written file and a failed write leaves the old one as it was; a
// `path` that is a symbolic link stays one, and the file it points at gets the text. A record
// whose text would not load again is an error, and nothing is written.
Status save_relay_config(const std::filesystem::path& path, const RelayConfig& config);

// Where `tevla-relay` looks when no --config is given: $HOME/.tevla/relay.yaml.
std::filesystem::path default_relay_config_path();

// "host:port" with the host in brackets for IPv6.
Result<ListenAddress> parse_listen_address(std::string_view text);

// The global visitor cap for a descriptor limit of `descriptor_limit`: a tenth of it (at least 64)
// stays free for the listeners, logs and the answers to visitors over the cap.
std::uint32_t default_max_visitor_connections(std::uint64_t descriptor_limit);

// "90", "90s", "30m", "24h"; from one second to 100 years.
Result<std::chrono::seconds> parse_duration(std::string_view text);

}  // namespace tevla::relay
