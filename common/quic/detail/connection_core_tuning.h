// Internal: the sizes and waits that more than one part of ConnectionCore's implementation uses
// (its callbacks, streams, output and timers live in files of their own). Constants only.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>

#include "common/quic/detail/block_pool.h"

namespace tevla::quic::detail {

// Stream buffers grow from small blocks to large ones as a stream keeps bytes buffered: a
// request of a few hundred bytes costs one small allocation, a bulk transfer few large ones.
// (64 KiB blocks for every small message made the allocator return and re-fault memory.)
inline constexpr std::size_t kMinChunk = 4 * 1024;
inline constexpr std::size_t kMaxChunk = kBlockSize;

// Capacity of the next block of a stream buffer holding `buffered` bytes that must take `more`.
constexpr std::size_t chunk_capacity(std::size_t buffered, std::size_t more) {
  return std::clamp(std::bit_ceil(std::max(buffered, more)), kMinChunk, kMaxChunk);
}

// The shortest wait for ngtcp2's next deadline. The one closer than this is, nearly always, its
// acknowledgement delay, which 0.12 takes as an eighth of the RTT: microseconds on a fast path, so
// every packet received was acknowledged alone, on a wake-up of its own, just before the answer
// that could have carried the acknowledgement went out. We advertise the default max_ack_delay
// (25 ms), which the peer's loss detection allows for; pacing deadlines this close do not hold
// ngtcp2 back (it sends up to 1 ms early).
inline constexpr std::chrono::nanoseconds kMinWait = std::chrono::milliseconds(1);

}  // namespace tevla::quic::detail
