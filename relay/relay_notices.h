// The relay's reports to a tunnel's client, each a Message alone on a unidirectional stream the
// relay opens: `RequestLog` per served request, `ServerDisconnect` when the relay ends a tunnel.
// Both return at once, so a slow client stalls no visitor: a request log called on the
// connection's strand is buffered there and then when the client has stream credit left, and
// anything else is sent by a task of its own.
// Request logs beyond kMaxReportsInFlight unsent ones per tunnel are dropped (a client that
// stops reading them must not make the relay hold an unbounded queue).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "relay/ingress/visitor_connection.h"
#include "relay/tunnel.h"

namespace tevla::relay {

inline constexpr int kMaxReportsInFlight = 256;

void send_request_log(boost::asio::any_io_executor executor, const std::shared_ptr<Tunnel>& tunnel,
                      ExchangeReport report);

// Sends ServerDisconnect with `reason`; closes the connection itself when the client has not
// closed it within `grace`.
void send_server_disconnect(boost::asio::any_io_executor executor, const std::shared_ptr<Tunnel>& tunnel,
                            std::string reason, std::chrono::milliseconds grace);

}  // namespace tevla::relay
