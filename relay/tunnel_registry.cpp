#include "relay/tunnel_registry.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

#include "common/validate.h"

namespace tevla::relay {
namespace {

constexpr std::array<std::string_view, 24> kAdjectives = {
    "amber", "brave", "calm",  "clever", "crisp", "eager", "fancy", "gentle", "happy", "jolly", "keen",  "lively",
    "lucky", "merry", "noble", "polite", "proud", "quick", "quiet", "rapid",  "sunny", "swift", "tidy",  "witty"};
constexpr std::array<std::string_view, 24> kNouns = {
    "badger", "bison", "cedar", "comet", "coral", "delta", "ember", "falcon", "fjord", "harbor", "heron", "lagoon",
    "maple",  "meadow", "otter", "pebble", "quartz", "raven", "river", "sparrow", "summit", "tulip", "walrus", "willow"};

std::uint32_t random_below(std::uint32_t bound) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  return randombytes_uniform(bound);
}

}  // namespace

std::string random_tunnel_id() {
  std::string id;
  for (int i = 0; i < 32; ++i) id.push_back("0123456789abcdef"[random_below(16)]);
  return id;
}

TunnelRegistry::TunnelRegistry(std::chrono::seconds ephemeral_lifetime, Clock clock)
    : lifetime_(ephemeral_lifetime), clock_(std::move(clock)) {}

std::string TunnelRegistry::key_of(std::string_view name, std::string_view project) {
  return fmt::format("{}--{}", name, project);
}

bool TunnelRegistry::held_by_other(const std::string& key, const std::string& account,
                                   std::chrono::steady_clock::time_point now) const {
  if (active_.count(key)) return true;
  auto lease = leases_.find(key);
  return lease != leases_.end() && lease->second.account != account && lease->second.expires_at > now;
}

std::string TunnelRegistry::fresh_name(const std::string& project, std::chrono::steady_clock::time_point now) const {
  for (;;) {
    std::string name = fmt::format("{}-{}-{:04x}", kAdjectives[random_below(kAdjectives.size())],
                                   kNouns[random_below(kNouns.size())], random_below(0x10000));
    const std::string key = key_of(name, project);
    // A lapsed lease is reusable; a live one (whoever holds it) is not.
    auto lease = leases_.find(key);
    if (!active_.count(key) && (lease == leases_.end() || lease->second.expires_at <= now)) return name;
  }
}

Status TunnelRegistry::open(const NameRequest& request, const std::shared_ptr<Tunnel>& tunnel) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // A lapsed lease is kept for another lifetime, so that a late Resume of the address still
  // learns that it is over instead of taking the name as a lasting one.
  for (auto it = leases_.begin(); it != leases_.end();) {
    it = it->second.expires_at + lifetime_ <= now && !active_.count(it->first) ? leases_.erase(it) : std::next(it);
  }

  const bool valid = request.intent != NameIntent::Assign && validate_tunnel_name(request.name).ok();
  const std::string key = key_of(request.name, request.project);
  std::string name;
  bool ephemeral = true;
  std::chrono::steady_clock::time_point expires_at = now + lifetime_;

  switch (request.intent) {
    case NameIntent::Claim: {
      if (auto rule = validate_tunnel_name(request.name); !rule.ok()) {
        return Error(fmt::format("invalid tunnel name `{}`: {}", request.name, rule.error().message()),
                     ErrorKind::InvalidInput);
      }
      if (held_by_other(key, request.account, now)) {
        return Error(fmt::format("the tunnel name `{}` is already in use in project `{}`", request.name,
                                 request.project),
                     ErrorKind::AlreadyExists);
      }
      name = request.name;
      ephemeral = false;
      break;
    }
    case NameIntent::Prefer:
      if (valid && !held_by_other(key, request.account, now)) {
        name = request.name;
        ephemeral = false;
      }
      break;
    case NameIntent::Resume:
      if (valid && !held_by_other(key, request.account, now)) {
        auto lease = leases_.find(key);
        if (lease == leases_.end()) {
          name = request.name;  // a name the client chose, assigned before this relay started
          ephemeral = false;
        } else if (lease->second.expires_at > now) {
          name = request.name;  // the same ephemeral address, with the lifetime it had
          expires_at = lease->second.expires_at;
        }
      }
      break;
    case NameIntent::Assign:
      break;
  }
  if (name.empty()) name = fresh_name(request.project, now);

  const std::string granted = key_of(name, request.project);
  if (ephemeral) {
    leases_[granted] = Lease{request.account, expires_at};
  } else {
    leases_.erase(granted);
  }
  tunnel->name = name;
  tunnel->project = request.project;
  tunnel->account = request.account;
  tunnel->tunnel_id = random_tunnel_id();
  tunnel->ephemeral = ephemeral;
  tunnel->expires_at = ephemeral ? std::optional(expires_at) : std::nullopt;
  active_[granted] = tunnel;
  return {};
}

std::shared_ptr<Tunnel> TunnelRegistry::find(std::string_view name, std::string_view project) const {
  std::lock_guard lock(mutex_);
  auto it = active_.find(key_of(name, project));
  return it == active_.end() ? nullptr : it->second;
}

void TunnelRegistry::close(const Tunnel& tunnel) {
  std::lock_guard lock(mutex_);
  auto it = active_.find(key_of(tunnel.name, tunnel.project));
  if (it != active_.end() && it->second.get() == &tunnel) active_.erase(it);
}

std::vector<std::shared_ptr<Tunnel>> TunnelRegistry::tunnels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Tunnel>> all;
  for (const auto& [key, tunnel] : active_) all.push_back(tunnel);
  return all;
}

void TunnelRegistry::set_ephemeral_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

}  // namespace tevla::relay
