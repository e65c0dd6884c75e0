/*
 * Keeps connections by id under one mutex, so an add() either lands in the map before close_all()
 * empties it or sees closing_ and closes its connection itself.
 */
#include "relay/live_connections.h"

#include <vector>

namespace tevla::relay {

LiveConnections::Ticket::~Ticket() {
  if (auto owner = owner_.lock()) owner->remove(id_);
}

LiveConnections::Ticket LiveConnections::add(quic::Connection connection) {
  std::optional<Closing> closing;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
    if (closing_) {
      closing = closing_;
    } else {
      connections_.emplace(id, connection);
    }
  }
  if (closing) connection.close(closing->code, closing->reason);
  return Ticket(weak_from_this(), id);
}

void LiveConnections::close_all(std::uint64_t code, std::string_view reason) {
  std::vector<quic::Connection> open;
  {
    std::lock_guard lock(mutex_);
    // The first call's code and reason stay in force.
    if (closing_) return;
    closing_ = Closing{code, std::string(reason)};
    for (auto& [id, connection] : connections_) open.push_back(std::move(connection));
    connections_.clear();
  }
  // Runs unlocked: mutex_ is not recursive, so a ticket destroyed within close() would deadlock in
  // remove().
  for (auto& connection : open) connection.close(code, reason);
}

void LiveConnections::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Erases nothing when close_all() emptied the map or add() never listed the id.
  connections_.erase(id);
}

}  // namespace tevla::relay
