// Which tunnel owns which name: hands out names by the client's intent, finds the tunnel that
// owns a public host, and frees names when tunnels end. A tunnel name is unique within its
// project (the public host is "<name>--<project>.<domain>").
//
// Ephemeral names (assigned by the relay) carry a lifetime that stays with the name: a client
// that resumes its ephemeral name after a reconnection keeps the original expiry, and a name
// whose lifetime is over is not handed out again under Resume.
//
// Thread-safe: every member takes one internal lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/tunnel.h"

namespace tevla::relay {

enum class NameIntent { Assign, Claim, Prefer, Resume };

struct NameRequest {
  NameIntent intent = NameIntent::Assign;
  std::string name;  // empty for Assign
  std::string account;
  std::string project;
};

class TunnelRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TunnelRegistry(std::chrono::seconds ephemeral_lifetime, Clock clock = &std::chrono::steady_clock::now);
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  // Gives `tunnel` a name by `request` and registers it; fills name, project, account,
  // tunnel_id, ephemeral and expires_at. A refused Claim is an error whose message is the reason
  // shown to the user.
  Status open(const NameRequest& request, const std::shared_ptr<Tunnel>& tunnel);

  // The tunnel that owns `name` in `project`, or null.
  std::shared_ptr<Tunnel> find(std::string_view name, std::string_view project) const;

  // Frees the tunnel's name (nothing happens when another tunnel owns it by now).
  void close(const Tunnel& tunnel);

  std::vector<std::shared_ptr<Tunnel>> tunnels() const;

  // Applies to names assigned from now on.
  void set_ephemeral_lifetime(std::chrono::seconds lifetime);

 private:
  struct Lease {
    std::string account;
    std::chrono::steady_clock::time_point expires_at;
  };
  static std::string key_of(std::string_view name, std::string_view project);
  bool held_by_other(const std::string& key, const std::string& account, std::chrono::steady_clock::time_point now) const;
  std::string fresh_name(const std::string& project, std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::chrono::seconds lifetime_;
  Clock clock_;
  std::map<std::string, std::shared_ptr<Tunnel>> active_;  // by "name--project"
  std::map<std::string, Lease> leases_;                    // ephemeral names, by "name--project"
};

// A random identifier: 32 lowercase hexadecimal digits.
std::string random_tunnel_id();

}  // namespace tevla::relay
