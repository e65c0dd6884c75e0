// One visitor TCP connection on the public HTTP side: routes it by the first request's Host
// field to the tunnel that owns that name, opens one bidirectional stream to the tunnel's client
// and carries the visitor's bytes over it unchanged, in both directions, with half-close.
// HTTP/1.1 keep-alive requests share the stream; each request/response pair is reported once;
// a 101 answer turns the connection into a plain byte pipe.
//
// Requests the relay cannot forward get an answer of its own: 404 (no tunnel at that host), 400
// (not HTTP/1.x), 431 (head over 64 KiB), 421 (another tunnel's host on the same connection),
// 502 (the client did not answer), or whatever the tunnel's AccessPolicy answers.
//
// serve_visitor owns the socket; run it as a task of its own, one per visitor connection, on a
// strand (both directions run interleaved on the calling executor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

boost::asio::awaitable<void> serve_visitor(boost::asio::ip::tcp::socket socket,
                                           std::shared_ptr<const IngressContext> context);

}  // namespace tevla::relay
