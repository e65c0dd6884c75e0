// serve_inspector: the inspector's web server on a listener the run loop has bound on loopback.
// One task per accepted connection (HTTP/1.1 keep-alive), each answering through
// inspector_router. It serves until the run's shutdown signal fires; then it stops accepting,
// drops every open connection (replays in flight included) and returns once they have all ended.
// An error of the listener itself ends it the same way after the debug event "inspector server
// stopped: {}" (target tevla::inspect); the tunnel goes on without an inspector.
//
// Owns the listener; shares the store with the forwarders. Runs on the listener's executor (a
// strand of its own); each connection runs on a strand of its own beside it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "client/capture/capture_store.h"
#include "client/shutdown.h"

namespace tevla::inspect {

boost::asio::awaitable<void> serve_inspector(boost::asio::ip::tcp::acceptor listener,
                                             std::shared_ptr<CaptureStore> store, std::uint16_t local_port,
                                             ShutdownSignal shutdown);

// serve_inspector as a detached task on a strand of the listener's executor; returns at once.
void spawn_inspector(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<CaptureStore> store,
                     std::uint16_t local_port, ShutdownSignal shutdown);

}  // namespace tevla::inspect
