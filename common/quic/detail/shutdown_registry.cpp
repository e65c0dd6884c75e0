/*
 * Keeps a list of weakly held objects per execution context and abandons the live ones when that
 * context shuts down. Asio creates the service on the first of() call; callers get the shared
 * list, not the service. One mutex guards the map and the shut-down flag, so a racing add() is
 * either swept or ignored.
 */
#include "common/quic/detail/shutdown_registry.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <vector>

namespace tevla::quic::detail {

namespace asio = boost::asio;

asio::execution_context::id ShutdownRegistry::id;

ShutdownRegistry::ShutdownRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

std::shared_ptr<ShutdownRegistry::Members> ShutdownRegistry::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<ShutdownRegistry>(context).members_;
}

void ShutdownRegistry::Members::add(const std::shared_ptr<Abandonable>& member) {
  std::lock_guard lock(mutex_);
  if (!shut_down_) members_[member.get()] = member;
}

void ShutdownRegistry::Members::remove(const Abandonable* member) {
  std::lock_guard lock(mutex_);
  members_.erase(member);
}

void ShutdownRegistry::shutdown() {
  std::vector<std::shared_ptr<Abandonable>> alive;
  {
    std::lock_guard lock(members_->mutex_);
    members_->shut_down_ = true;
    for (auto& [raw, weak] : members_->members_) {
      // A member already being destroyed fails to lock and is skipped; the others stay alive
      // through `alive` until abandon() has run.
      if (auto member = weak.lock()) alive.push_back(std::move(member));
    }
    members_->members_.clear();
  }
  // Unlocked: what an abandoned operation frees may be another member leaving the list.
  for (auto& member : alive) member->abandon();
}

}  // namespace tevla::quic::detail
