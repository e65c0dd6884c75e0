// `CaptureBuffer`: the bytes kept of one direction of one exchange, and `SharedCaptureBuffer`,
// the form in which a tee fills it while the forwarder that owns the exchange waits to empty it.
//
// `keep_read` is the tee's rule for each read: count every byte, keep at most the direction's
// cap, and keep nothing once the cap or the budget has stopped the keeping. It never fails and
// never changes the bytes passed in. The buffer's length is always exactly what was reserved
// from the budget for it.
//
// Threads: a `SharedCaptureBuffer` has its own lock, taken once per read by its tee and once by
// the owner to take the contents out; nobody holds it while waiting for the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "client/capture/byte_budget.h"

namespace tevla {

using ByteList = std::vector<std::byte>;

// Per-direction caps: with the inspector on (`large`), and for the request-log export only.
inline constexpr std::size_t kLargeCaptureCap = 131'072;  // 128 KiB
inline constexpr std::size_t kSmallCaptureCap = 16'384;   // 16 KiB

inline std::size_t capture_cap(bool large) { return large ? kLargeCaptureCap : kSmallCaptureCap; }

struct CaptureBuffer {
  ByteList bytes;              // never longer than the cap its filler applies
  std::uint64_t total = 0;     // every byte that passed in this direction, kept or not
  bool truncated = false;      // the per-direction cap stopped the keeping
  bool over_budget = false;    // the run's budget refused bytes

  bool operator==(const CaptureBuffer&) const = default;
};

// The bytes of `bytes` as text, without decoding.
inline std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Applies one read of `data` (not empty) to `buffer`: the tee's rule, with no lock of its own.
void keep_read(CaptureBuffer& buffer, ByteBudget& budget, bool large, std::span<const std::byte> data);

class SharedCaptureBuffer {
 public:
  SharedCaptureBuffer() = default;
  SharedCaptureBuffer(const SharedCaptureBuffer&) = delete;
  SharedCaptureBuffer& operator=(const SharedCaptureBuffer&) = delete;

  // `keep_read` under the buffer's lock.
  void keep(ByteBudget& budget, bool large, std::span<const std::byte> data);
  // The contents so far; leaves the buffer empty (no bytes, total 0, both flags false).
  CaptureBuffer take();

 private:
  std::mutex mutex_;
  CaptureBuffer buffer_;
  // Set when keeping failed part-way (out of memory): nothing more is kept, reads still pass.
  bool broken_ = false;
};

}  // namespace tevla
