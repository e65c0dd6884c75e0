/*
 * Keeps the count of reserved bytes with lock-free retry loops: a failed exchange reloads `used`,
 * so the limit or the floor is worked out again from the fresh count before the next attempt.
 */
#include "client/capture/byte_budget.h"

namespace tevla {

bool ByteBudget::reserve(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (n > limit_ || used > limit_ - n) return false;  // also refuses what would overflow
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
  }
}

void ByteBudget::release(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t left = n >= used ? 0 : used - n;
    if (used_.compare_exchange_weak(used, left, std::memory_order_relaxed)) return;
  }
}

}  // namespace tevla
