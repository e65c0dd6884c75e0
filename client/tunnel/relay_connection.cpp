/*
 * Turns the server text into a UDP endpoint and opens a QUIC connection whose certificate is
 * checked against a list of pins. The pins move from connect_relay into relay_client_config, where
 * a callback in the configuration keeps the verifier alive for the handshake. A failure comes back
 * as a RelayConnectError that names the stage reached, so the caller can choose its wording.
 * Resolving is a separate step, done before connecting.
 */
#include "client/tunnel/relay_connection.h"

#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <charconv>
#include <fmt/format.h>

#include "common/hex.h"
#include "tevla/build_settings.h"

namespace tevla {

namespace asio = boost::asio;
using asio::ip::udp;

Result<udp::endpoint> resolve_relay_address(std::string_view server) {
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:4433" splits into
  // "[::1]" and "4433", and the brackets are removed below because the resolver takes the bare
  // address.
  auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  std::string host(server.substr(0, colon));
  std::string port(server.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so `end` must reach the end of the
  // text: "44x" stops early and is refused, and so is 65536.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error("invalid port value");
  }
  // A blocking lookup, as the system resolver offers it; the caller runs once per run.
  asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code error;
  auto answers = resolver.resolve(host, port, udp::resolver::numeric_service, error);
  if (error) return Error::from_error_code(error);
  if (answers.empty()) return Error("Failed to resolve server address");
  return answers.begin()->endpoint();
}

Status PinnedServerVerification::check_server_certificate(std::span<const std::uint8_t> der) const {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), der.data(), der.size());
  std::string fingerprint = hex_lower(digest);
  for (const auto& pin : pins_) {
    // A pin of another length can't match, and skipping it keeps the index into `fingerprint` in
    // range below.
    if (pin.size() != fingerprint.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < pin.size() && same; ++i) {
      char c = pin[i];
      // Only the pin needs folding, since the fingerprint is lowercase already.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == fingerprint[i];
    }
    if (same) return ok_status();
  }
  return Error("server certificate does not match a known pin");
}

std::string PinnedServerVerification::debug_text() const {
  std::string list;
  for (const auto& pin : pins_) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", pin);
  return fmt::format("PinnedServerVerification {{ pins: [{}], provider: GnuTLS }}", list);
}

std::vector<std::string> built_in_relay_pins() {
  return {std::string(build::kRelayPins[0]), std::string(build::kRelayPins[1])};
}

Result<quic::ClientConfig> relay_client_config() { return relay_client_config(built_in_relay_pins()); }

Result<quic::ClientConfig> relay_client_config(std::vector<std::string> pins) {
  auto verifier = std::make_shared<const PinnedServerVerification>(std::move(pins));
  quic::ClientConfig config;
  config.alpn = {"h3"};
  config.server_name = "localhost";
  // The lambda shares ownership of the verifier, so the pins live as long as any copy of the
  // configuration.
  config.verify_certificate = [verifier](std::span<const std::uint8_t> der) {
    return verifier->check_server_certificate(der);
  };
  config.transport.max_bidi_streams = 100;
  config.transport.max_uni_streams = 100;
  config.transport.idle_timeout = std::chrono::seconds(300);
  config.transport.keep_alive_interval = std::chrono::seconds(15);
  config.transport.handshake_timeout = kRelayConnectTimeout;
  return config;
}

std::string RelayConnectError::debug_text() const {
  static constexpr const char* kNames[] = {"Endpoint", "Tls", "Start", "Handshake", "Timeout"};
  // Indexed by the enum's value: `kNames` must keep the order of `Kind`.
  std::string name = kNames[static_cast<int>(kind_)];
  if (!cause_) return name;
  return fmt::format("{}({})", name, cause_->chain_text());
}

std::string RelayConnectError::message() const { return cause_ ? cause_->chain_text() : "timed out"; }

asio::awaitable<RelayConnectResult> connect_relay(udp::endpoint relay) {
  auto result = co_await connect_relay(relay, built_in_relay_pins());
  co_return result;
}

asio::awaitable<RelayConnectResult> connect_relay(udp::endpoint relay, std::vector<std::string> pins,
                                                  std::chrono::milliseconds limit) {
  auto config = relay_client_config(std::move(pins));
  if (!config.ok()) co_return RelayConnectError(RelayConnectError::Kind::Tls, std::move(config).error());
  // Replaces the default set by relay_client_config, so the QUIC layer itself enforces the
  // caller's limit and reports it as Stage::Timeout.
  config->transport.handshake_timeout = limit;
  auto connected = co_await quic::connect(relay, std::move(*config));
  if (connected.ok()) co_return std::move(connected).connection();
  const auto& failure = connected.failure();
  using Stage = quic::ConnectFailure::Stage;
  using Kind = RelayConnectError::Kind;
  switch (failure.stage) {
    case Stage::Endpoint: co_return RelayConnectError(Kind::Endpoint, failure.error);
    case Stage::Tls: co_return RelayConnectError(Kind::Tls, failure.error);
    case Stage::Start: co_return RelayConnectError(Kind::Start, failure.error);
    case Stage::Handshake: co_return RelayConnectError(Kind::Handshake, failure.error);
    // Leaves the switch for the one result without a cause, which is what makes message() say
    // "timed out".
    case Stage::Timeout: break;
  }
  co_return RelayConnectError(Kind::Timeout, std::nullopt);
}

}  // namespace tevla
