// inspector_router: one request in, one answer out, with the layers around the routes:
// security_headers outermost, then loopback_host_guard, then the route table (client/inspect/
// routes.h), with replay_origin_guard in front of replay. Every answer, refusals and the
// server's own 400/404/405 included, carries the security headers.
//
// Threads: runs on the calling connection's task; touches the store only through its
// thread-safe operations, and serialises outside the store's lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/inspect/answers.h"
#include "client/inspect/inspector_state.h"

namespace tevla::inspect {

// The request must stay alive until the answer is returned.
boost::asio::awaitable<InspectorAnswer> inspector_router(const InspectorState& state, const InspectorRequest& request);

}  // namespace tevla::inspect
