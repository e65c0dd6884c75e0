#include "client/capture/capture_buffer.h"

#include <algorithm>
#include <bit>
#include <new>

namespace tevla {

void keep_read(CaptureBuffer& buffer, ByteBudget& budget, bool large, std::span<const std::byte> data) {
  buffer.total += data.size();
  if (buffer.truncated || buffer.over_budget) return;
  const std::size_t cap = capture_cap(large);
  if (buffer.bytes.size() >= cap) {
    buffer.truncated = true;
    return;
  }
  const std::size_t take = std::min(data.size(), cap - buffer.bytes.size());
  if (!budget.reserve(take)) {
    buffer.over_budget = true;
    return;
  }
  // Capacities are powers of two up to the cap: the sizes an exchange grows through are then the
  // same few for every exchange, so the allocator hands one exchange's outgrown buffers to the next
  // instead of caching a spread of odd sizes; and doubling stops at the cap, which the budget counts.
  const std::size_t needed = buffer.bytes.size() + take;
  if (needed > buffer.bytes.capacity()) {
    buffer.bytes.reserve(std::min(cap, std::bit_ceil(needed)));
  }
  buffer.bytes.insert(buffer.bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  if (data.size() > take) buffer.truncated = true;
}

void SharedCaptureBuffer::keep(ByteBudget& budget, bool large, std::span<const std::byte> data) {
  std::lock_guard lock(mutex_);
  if (broken_) {
    buffer_.total += data.size();
    return;
  }
  const std::size_t before = buffer_.bytes.size();
  try {
    keep_read(buffer_, budget, large, data);
  } catch (const std::bad_alloc&) {
    // The reservation was made for bytes that could not be kept: give it back, keep the length
    // equal to what is reserved, and stop keeping for this exchange.
    const std::size_t reserved = std::min(data.size(), capture_cap(large) - before);
    budget.release(reserved);
    buffer_.bytes.resize(before);
    buffer_.truncated = true;
    broken_ = true;
  }
}

CaptureBuffer SharedCaptureBuffer::take() {
  std::lock_guard lock(mutex_);
  CaptureBuffer taken = std::move(buffer_);
  buffer_ = CaptureBuffer{};
  broken_ = false;
  return taken;
}

}  // namespace tevla
