// Every client connection the relay serves — tunnels, and connections still authenticating or
// listing projects — so that a stop closes them all at once instead of waiting for their
// deadlines.
//
// Owned by a shared_ptr (add() needs shared_from_this). A session holds a Ticket for its
// connection while it runs; a ticket may outlive the list. Thread-safe: every member may be
// called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/quic/connection.h"

namespace tevla::relay {

class LiveConnections : public std::enable_shared_from_this<LiveConnections> {
 public:
  // Keeps one connection listed until it is destroyed.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class LiveConnections;
    Ticket(std::weak_ptr<LiveConnections> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<LiveConnections> owner_;
    std::uint64_t id_;
  };

  LiveConnections() = default;
  LiveConnections(const LiveConnections&) = delete;
  LiveConnections& operator=(const LiveConnections&) = delete;

  // Lists `connection`; after close_all() it is closed at once instead.
  [[nodiscard]] Ticket add(quic::Connection connection);

  // Closes every listed connection, and each one added from now on, with `code` and `reason`.
  void close_all(std::uint64_t code, std::string_view reason);

 private:
  struct Closing {
    std::uint64_t code;
    std::string reason;
  };
  void remove(std::uint64_t id);

  std::mutex mutex_;
  std::map<std::uint64_t, quic::Connection> connections_;
  std::uint64_t next_id_ = 0;
  std::optional<Closing> closing_;
};

}  // namespace tevla::relay
