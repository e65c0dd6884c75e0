// One tunnel session: one QUIC connection to the relay, from the "Connecting" line to the
// `SessionEnd` that tells the run loop what happened. Connects, authenticates on a control
// stream, adopts what the relay assigned, prints the banner, then either ends because this
// release must be updated or runs the event loop. Never returns an error: every failure is
// printed here and reported as a SessionEnd. Runs on the main strand, one session at a time;
// connecting and authenticating do not watch the shutdown signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "client/tunnel/options.h"
#include "client/tunnel/session_end.h"
#include "client/tunnel/session_env.h"
#include "common/protocol/message.h"

namespace tevla {

// The Authenticate a session sends for these options and intent.
protocol::Authenticate build_authenticate(const TunnelOptions& options, const protocol::SubdomainIntent& intent);

// The yellow-arrow notice after AuthSuccess when the name asked for was not the one assigned.
std::optional<std::string> address_notice(const protocol::SubdomainIntent& intent_sent, std::string_view assigned,
                                          std::string_view config_path_text);

boost::asio::awaitable<SessionEnd> run_session(boost::asio::ip::udp::endpoint relay, TunnelOptions& options,
                                               RunState& state, bool reconnecting, const SessionEnv& env);

}  // namespace tevla
