// `ByteBudget`: the run's budget of captured bytes, shared by the capture store and every tee.
// Reservations are all or nothing and never block (a compare-and-swap loop); releases saturate
// at 0, so giving back more than is held never wraps. Thread-safe; shared by std::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>

namespace tevla {

inline constexpr std::uint64_t kCaptureBudgetLimit = 33'554'432;  // 32 MiB

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit = kCaptureBudgetLimit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // True when `n` more bytes fit under the limit (then they are reserved); false leaves `used`
  // as it was. Reserving 0 bytes always succeeds.
  bool reserve(std::uint64_t n);
  // Gives `n` bytes back; `used` stops at 0.
  void release(std::uint64_t n);

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  std::atomic<std::uint64_t> used_{0};
  const std::uint64_t limit_;
};

}  // namespace tevla
