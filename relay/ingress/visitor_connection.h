// One visitor TCP connection on the public HTTP side: routes it by the first request's Host
// field to the tunnel that owns that name, opens one bidirectional stream to the tunnel's client
// and carries the visitor's bytes over it unchanged, in both directions, with half-close.
// HTTP/1.1 keep-alive requests share the stream; each request/response pair is reported once;
// a 101 answer turns the connection into a plain byte pipe.
//
// Requests the relay cannot forward get an answer of its own: 404 (no tunnel at that host), 400
// (not HTTP/1.x), 431 (head over 64 KiB), 421 (another tunnel's host on the same connection),
// 502 (the client did not answer), 408 (a head not complete within header_timeout of its first
// byte), 503 (the relay's or the tunnel's cap on open visitor connections is reached, or no
// stream to the tunnel opened within stream_timeout), or
// whatever the tunnel's AccessPolicy answers. A connection idle between requests for
// keepalive_timeout (header_timeout before its first request) is closed without an answer.
// While it waits for the visitor, a connection holds no read buffer.
//
// serve_visitor owns the socket; run it as a task of its own, one per visitor connection, on a
// strand. It reads and routes the first head there, then hands the connection (socket and all)
// to a task on the tunnel connection's strand, where both directions run interleaved, and
// returns: the awaiting task may be over long before the connection is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relay/ingress/connection_slot.h"
#include "relay/tunnel.h"
#include "relay/tunnel_registry.h"

namespace tevla::relay {

// One served request, as reported to the tunnel's client.
struct ExchangeReport {
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::uint64_t latency_ms = 0;
};

struct IngressContext {
  TunnelRegistry* registry = nullptr;
  std::string public_domain;
  // Called once per served request of a tunnel; must not block.
  std::function<void(const std::shared_ptr<Tunnel>&, ExchangeReport)> report;
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration keepalive_timeout = std::chrono::seconds(75);
  // How long a routed visitor waits for a stream when the tunnel's client allows no more at once.
  std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(10);
  // Open visitor connections of the whole relay (shared by every listener) and their cap.
  std::shared_ptr<ConnectionCount> open_connections = std::make_shared<ConnectionCount>(0);
  std::uint32_t max_connections = 1'000'000;
  std::uint32_t max_connections_per_tunnel = 1000;
};

// `visitor` is the peer's address as the accept gave it.
boost::asio::awaitable<void> serve_visitor(boost::asio::ip::tcp::socket socket, boost::asio::ip::address visitor,
                                           std::shared_ptr<const IngressContext> context);

}  // namespace tevla::relay
