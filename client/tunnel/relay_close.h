// Closing a relay connection so that the close reaches the relay even when the process ends
// right after: the CONNECTION_CLOSE is sent from the connection's strand, and a process that
// exits first (or stops its runtime) leaves the relay holding the tunnel until its idle timeout.
//
// Every path that may end the process after a relay connection was open closes it with
// close_relay_connection. Awaited on the task that owns the connection; it keeps no state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "common/quic/connection.h"

namespace tevla {

// Bounds the wait: close() first delivers data already written, for up to a second, and then
// sends the close and lingers a few probe timeouts; a relay that is gone costs no more than this.
inline constexpr std::chrono::milliseconds kRelayCloseWait{1500};

// Closes `connection` with code 0 and `reason` unless it is closed already, then waits until it
// has finished closing (the close sent), at most `limit`. Code 0 with an empty reason is what
// releasing the last handle would send.
boost::asio::awaitable<void> close_relay_connection(quic::Connection connection, std::string_view reason,
                                                    std::chrono::milliseconds limit = kRelayCloseWait);

}  // namespace tevla
