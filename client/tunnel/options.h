// The two records of one `http` or `ai` tunnel run. `TunnelOptions` holds every setting: filled
// once by the settings resolution, then owned by run_tunnel; only the session (adopting the
// relay's project) and a project re-pick change it afterwards. `RunState` holds what survives
// from one session to the next; run_tunnel owns it and lends it to each session.
//
// Threads: both are used on the main strand only, one session at a time, without locks. The
// exceptions are `local_down_warned` (an atomic shared with every forwarder task) and clones of
// `shutdown` (thread-safe receivers). Plain records: no behaviour of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/shutdown.h"
#include "common/protocol/records.h"

namespace tevla {

class CaptureStore;  // the store of captured exchanges (client/capture/capture_store.h)

// Where the run's project came from.
enum class ProjectSource {
  Flag,     // --project
  Config,   // the configuration's `project` key
  OnlyOne,  // the listing held exactly one project
  Picked,   // chosen in the project picker
  Default,  // none sent: the relay applies the account's default project
};

struct TunnelOptions {
  protocol::SubdomainIntent subdomain;
  std::string server;  // "host:port"
  std::string api_key;
  std::vector<protocol::HeaderPair> custom_headers;
  std::vector<std::string> allowed_ips;
  std::optional<protocol::BasicAuthCreds> basic_auth;
  std::optional<std::string> ai_token;
  std::optional<std::string> project;  // slug; none: the relay's default project
  std::shared_ptr<CaptureStore> capture;
  bool inspect = false;
  std::uint16_t inspect_port = 4040;
  std::uint16_t port = 0;
  bool log_requests = true;
  bool auto_reconnect = true;
  bool skip_update_check = false;
  bool qr = false;
  bool ai = false;
  bool token_generated = false;
  bool interactive = false;  // standard input is a terminal
  ProjectSource project_source = ProjectSource::Default;
};

// A notice key: (kind, text) for operator and address_expired notices, (kind, none) otherwise.
using NoticeKey = std::pair<protocol::NoticeKind, std::optional<std::string>>;

// Whether an outage of the local service was already reported; shared with every forwarder.
using LocalDownFlag = std::shared_ptr<std::atomic<bool>>;

struct RunState {
  explicit RunState(ShutdownSignal shutdown_signal) : shutdown(std::move(shutdown_signal)) {}

  protocol::SubdomainIntent subdomain_intent;
  bool connected_before = false;
  bool online_before = false;
  std::optional<std::chrono::steady_clock::duration> last_online;
  LocalDownFlag local_down_warned = std::make_shared<std::atomic<bool>>(false);
  ShutdownSignal shutdown;
  std::set<NoticeKey> seen_notices;
  std::optional<std::string> last_update_offer;
  std::optional<std::string> inspector_url;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 10;
};

}  // namespace tevla
