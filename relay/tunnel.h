// One live tunnel: the name it owns in a project, the account it belongs to, and the client's
// QUIC connection that visitor connections are forwarded over. Created by the registry when a
// client authenticates; shared by the session (which owns its life) and the ingress (which
// forwards through it). The identity fields never change after creation; the connection handle
// is thread-safe (common/quic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/quic/connection.h"
#include "relay/ingress/access_policy.h"

namespace tevla::relay {

struct Tunnel {
  std::string tunnel_id;
  std::string name;
  std::string project;
  std::string account;
  std::string key_hash;  // the stored hash of the key it authenticated with
  bool ephemeral = false;
  // When the address stops working (ephemeral tunnels only).
  std::optional<std::chrono::steady_clock::time_point> expires_at;
  quic::Connection connection;
  std::shared_ptr<const AccessPolicy> policy = std::make_shared<AccessPolicy>();
  std::atomic<int> reports_in_flight{0};  // RequestLog messages not yet sent
  std::atomic<std::uint32_t> visitors{0};  // open visitor connections routed to it
};

}  // namespace tevla::relay
