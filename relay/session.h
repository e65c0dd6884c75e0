// One client QUIC connection, from its first stream to its end. The first bidirectional stream
// the client opens carries `Authenticate` (a tunnel) or `ListProjects` (a listing connection);
// the answer goes back on the same stream. A tunnel then lives in the registry until the client
// sends `Disconnect`, the connection ends, or its ephemeral address runs out (closed with
// application code 2). Visitor traffic over the connection is the ingress's business.
//
// Run serve_client_connection as a task of its own per accepted connection; the context is
// shared by every session and outlives them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/quic/connection.h"
#include "relay/config.h"
#include "relay/live_connections.h"
#include "relay/tunnel_registry.h"

namespace tevla::relay {

// Application close codes the relay uses.
inline constexpr std::uint64_t kCloseNormal = 0;
inline constexpr std::uint64_t kCloseAddressExpired = 2;
inline constexpr std::uint64_t kCloseRelayRestarting = 3;

struct SessionContext {
  // The configuration in force now (it changes on reload).
  std::function<std::shared_ptr<const RelayConfig>()> config;
  TunnelRegistry* registry = nullptr;
  // Where every connection is listed while its session runs.
  std::shared_ptr<LiveConnections> live;
  std::string public_domain;
  std::uint16_t public_port = 80;
  // How long a new connection may take to send its first message.
  std::chrono::milliseconds request_deadline{10'000};
};

boost::asio::awaitable<void> serve_client_connection(quic::Connection connection,
                                                     std::shared_ptr<const SessionContext> context);

}  // namespace tevla::relay
