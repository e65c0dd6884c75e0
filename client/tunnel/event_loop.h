// The online phase of a tunnel session: relay-opened bidirectional streams (each handed to its own
// forwarder task), relay notices, the shutdown signal and the end of the connection, until one of
// them ends the session. Also the graceful disconnect and the text for a lost connection.
//
// Streams are accepted by two tasks beside the loop, which never cancel an accept; relay notice
// streams (RequestLog, ServerDisconnect) are each read by a small task, bounded by 4096 bytes and
// a deadline, so a notice stream that never finishes holds neither forwarding nor the reaction to
// Ctrl+C. The loop itself waits only for the shutdown signal and for what ends the session.
// Runs on the main strand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "client/tunnel/options.h"
#include "client/tunnel/session_end.h"
#include "client/tunnel/session_env.h"
#include "common/quic/close_reason.h"
#include "common/quic/connection.h"

namespace tevla {

// "Connection lost", the 24-hour limit text for application code 2, the restart text for code 3,
// otherwise "Connection lost (...)" with the close's own description.
std::string disconnect_reason_text(const std::optional<quic::CloseReason>& reason);

// Disconnect on a new stream, answered by DisconnectAck: true only for that confirmation.
boost::asio::awaitable<bool> graceful_disconnect(quic::Connection connection, std::string tunnel_id);
// The same under a deadline from its start; the deadline answers false.
boost::asio::awaitable<bool> disconnect_with_timeout(quic::Connection connection, std::string tunnel_id,
                                                     std::chrono::seconds limit);

// Runs until the session ends; sets `state.last_online` for every ending.
boost::asio::awaitable<SessionEnd> run_event_loop(quic::Connection connection, std::string tunnel_id,
                                                  std::chrono::steady_clock::time_point online_since,
                                                  const TunnelOptions& options, RunState& state, const SessionEnv& env);

}  // namespace tevla
