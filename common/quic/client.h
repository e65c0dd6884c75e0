// Opens client connections: each one on a UDP socket of its own, bound to 0.0.0.0:0 for an IPv4
// peer and [::]:0 for an IPv6 one, living exactly as long as the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/quic/config.h"
#include "common/quic/connection.h"

namespace tevla::quic {

// Why a connect failed, by stage.
struct ConnectFailure {
  enum class Stage {
    Endpoint,   // the UDP socket could not be created or bound
    Tls,        // the TLS configuration could not be built
    Start,      // the connection attempt could not be started
    Handshake,  // failed before it was established (TLS, refused certificate, closed by peer)
    Timeout,    // not established within the handshake timeout
  };
  Stage stage;
  Error error;
};

class ConnectResult {
 public:
  ConnectResult(Connection connection) : connection_(std::move(connection)) {}  // NOLINT
  ConnectResult(ConnectFailure failure) : failure_(std::move(failure)) {}       // NOLINT

  bool ok() const { return connection_.has_value(); }
  Connection connection() && { return std::move(*connection_); }
  const ConnectFailure& failure() const { return *failure_; }

 private:
  std::optional<Connection> connection_;
  std::optional<ConnectFailure> failure_;
};

// Connects to `remote` and completes once the handshake is done (or failed, or timed out after
// config.transport.handshake_timeout). The connection runs on a strand of the calling
// coroutine's executor. Cancelling the wait abandons the attempt (stage Timeout, kind Cancelled).
boost::asio::awaitable<ConnectResult> connect(boost::asio::ip::udp::endpoint remote, ClientConfig config);

}  // namespace tevla::quic
