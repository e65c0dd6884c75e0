// Reaching the relay: the server text as one socket address, the QUIC client configuration with
// the pinned relay certificate, and the connect procedure with its 10-second limit.
//
// Threads: connect_relay is awaited on the task that will use the connection; the verifier holds
// no state that changes and may be shared.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/quic/client.h"
#include "common/quic/config.h"

namespace tevla {

inline constexpr std::chrono::seconds kRelayConnectTimeout{10};

// Resolves "host:port" with the system's resolver and takes the first answer, of either family.
Result<boost::asio::ip::udp::endpoint> resolve_relay_address(std::string_view server);

// Accepts the relay's end-entity certificate when the SHA-256 of its DER, as lowercase hex,
// equals one of the pins ignoring case. Nothing else of the certificate is examined; the TLS
// layer still checks the handshake signature with the certificate's key.
class PinnedServerVerification {
 public:
  explicit PinnedServerVerification(std::vector<std::string> pins) : pins_(std::move(pins)) {}

  Status check_server_certificate(std::span<const std::uint8_t> end_entity_der) const;
  const std::vector<std::string>& pins() const { return pins_; }
  // "PinnedServerVerification { pins: [...], provider: GnuTLS }"
  std::string debug_text() const;

 private:
  std::vector<std::string> pins_;
};

// The pins the build has (tevla::build::kRelayPins).
std::vector<std::string> built_in_relay_pins();

// The client configuration for one relay connection: pinned verifier, ALPN "h3", server name
// "localhost", 100/100 streams, 300 s idle timeout, 15 s keep-alive. Built anew per connection.
// `pins` defaults to the build's; tests pass their own.
Result<quic::ClientConfig> relay_client_config();
Result<quic::ClientConfig> relay_client_config(std::vector<std::string> pins);

class RelayConnectError {
 public:
  enum class Kind { Endpoint, Tls, Start, Handshake, Timeout };

  RelayConnectError(Kind kind, std::optional<Error> cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // The cause for every kind but Timeout.
  const std::optional<Error>& cause() const { return cause_; }
  // The variant name, with the cause in parentheses when there is one: "Timeout",
  // "Handshake(server certificate does not match a known pin)".
  std::string debug_text() const;
  // The cause's text, or "timed out" for Timeout.
  std::string message() const;

 private:
  Kind kind_;
  std::optional<Error> cause_;
};

class RelayConnectResult {
 public:
  RelayConnectResult(quic::Connection connection) : connection_(std::move(connection)) {}  // NOLINT
  RelayConnectResult(RelayConnectError error) : error_(std::move(error)) {}               // NOLINT

  bool ok() const { return connection_.has_value(); }
  quic::Connection connection() && { return std::move(*connection_); }
  const RelayConnectError& error() const { return *error_; }

 private:
  std::optional<quic::Connection> connection_;
  std::optional<RelayConnectError> error_;
};

// Opens a fresh connection (with its own UDP socket: 0.0.0.0:0 for an IPv4 relay, [::]:0 for an
// IPv6 one) and waits up to 10 seconds for the handshake. Prints nothing.
boost::asio::awaitable<RelayConnectResult> connect_relay(boost::asio::ip::udp::endpoint relay);
// The same with the given pins and handshake limit (tests shorten it).
boost::asio::awaitable<RelayConnectResult> connect_relay(boost::asio::ip::udp::endpoint relay,
                                                         std::vector<std::string> pins,
                                                         std::chrono::milliseconds limit = kRelayConnectTimeout);

}  // namespace tevla
