// The stream forwarder: one task per relay-opened bidirectional stream. It connects to the local
// service (127.0.0.1, then ::1) and pumps bytes both ways until both directions have ended; when
// the service cannot be reached it tells the user once per outage and answers with the 503 page.
//
// With a capture store both directions are captured and the exchange recorded after it ends; a
// local service that cannot be reached gives a local-down record, pushed before the 503 answer.
//
// The task owns the stream and the local connection. It shares only `local_down_warned` (atomic)
// and the store with the other forwarders. Spawn it on the stream's own executor (its connection's
// strand, `quic::Stream::executor()`): there the stream's operations need no thread switch, and
// the pump runs both directions on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "client/capture/capture_store.h"
#include "client/tunnel/options.h"
#include "common/error.h"
#include "common/quic/stream.h"

namespace tevla {

// The local service on `port`: 127.0.0.1 first, then ::1; the error is the first attempt's.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_local_service(std::uint16_t port);

boost::asio::awaitable<void> forward_stream(quic::Stream relay_stream, std::uint16_t port,
                                            LocalDownFlag local_down_warned, std::shared_ptr<CaptureStore> store);

}  // namespace tevla
