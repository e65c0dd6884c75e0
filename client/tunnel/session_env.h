// What a tunnel session needs from its surroundings beyond the options and the run state: where
// forwarder tasks run, which relay pins to accept, and its deadlines (shortened by tests).
// Plain value, copied into each session.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/tunnel/relay_connection.h"

namespace tevla {

struct SessionTimings {
  std::chrono::seconds connect{kRelayConnectTimeout};  // for the QUIC handshake with the relay
  std::chrono::seconds auth_answer{60};  // for the relay's answer to Authenticate
  std::chrono::seconds disconnect{3};    // for the graceful disconnect, stream opening included
  // For one relay notice stream: a stream that never finishes is dropped after this long, so it
  // holds neither forwarding nor the shutdown.
  std::chrono::seconds notice_read{10};
};

struct SessionEnv {
  // Tasks beside the loop (shutdown listener, inspector, heap trim); empty: the session's own
  // executor. Forwarders run on their stream's connection strand.
  boost::asio::any_io_executor task_executor;
  std::optional<std::vector<std::string>> relay_pins;  // none: the build's pins
  SessionTimings timings;
};

}  // namespace tevla
