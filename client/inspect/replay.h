// replay_request: sends a captured request once more, byte for byte, to the tunnel's local
// service (not through the relay), reads the answer until it is complete, the 128 KiB cap or the
// run's budget stops the keeping, or the service closes, and stores the exchange as a new record
// whose `replay_of` names the replayed one.
//
// Runs on the task of the inspector connection that carries it; several may run at once. It
// holds no lock while it waits for the network, and sets no time limit of its own: a service
// that never finishes its answer keeps the replay open until the inspector ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "client/inspect/answers.h"
#include "client/inspect/inspector_state.h"

namespace tevla::inspect {

// 201 {"id": new id}; 404 "no such request"; 409 with the replay reason; 502 "could not reach
// localhost:{port}: {error}" when connecting, writing or reading failed (nothing is stored then,
// and what was reserved from the budget is given back).
boost::asio::awaitable<InspectorAnswer> replay_request(const InspectorState& state, std::uint64_t id);

}  // namespace tevla::inspect
