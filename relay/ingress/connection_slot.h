// One place among at most `limit` holders of a shared counter: the caps on open visitor
// connections, for the whole relay and per tunnel. The counter is shared (it may belong to a
// Tunnel through an aliasing pointer) and outlives every slot taken from it. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tevla::relay {

using ConnectionCount = std::atomic<std::uint32_t>;

class ConnectionSlot {
 public:
  // A slot, or none when `limit` are taken.
  static std::optional<ConnectionSlot> take(std::shared_ptr<ConnectionCount> count, std::uint32_t limit) {
    std::uint32_t now = count->load(std::memory_order_relaxed);
    do {
      if (now >= limit) return std::nullopt;
    } while (!count->compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return ConnectionSlot(std::move(count));
  }

  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(std::move(other.count_)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

 private:
  explicit ConnectionSlot(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}
  void release() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_.reset();
  }
  std::shared_ptr<ConnectionCount> count_;
};

}  // namespace tevla::relay
