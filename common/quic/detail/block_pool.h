// Internal: the 64 KiB byte blocks of bulk transfers (stream buffers, datagrams copied out of a
// read round), recycled. A block given back goes to a bounded process-wide list instead of the
// allocator, which hands freed blocks back to the kernel and then faults the next ones in again
// page by page: at bulk rates that cost more than the copying itself. The list keeps at most
// kMaxSpareBlocks, so an idle process holds at most 2 MiB of them.
//
// Ownership: a Block owns its bytes; destroying it gives a pooled block back (from any thread).
// Threads: take_block and the deleter are safe from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tevla::quic::detail {

inline constexpr std::size_t kBlockSize = 64 * 1024;
inline constexpr std::size_t kMaxSpareBlocks = 32;

struct BlockDeleter {
  bool pooled = false;
  void operator()(std::uint8_t* bytes) const noexcept;
};
using Block = std::unique_ptr<std::uint8_t[], BlockDeleter>;

// `size` bytes, uninitialised: a recycled block when `size` is kBlockSize, otherwise a fresh
// allocation that goes back to the allocator.
Block take_block(std::size_t size);

// Blocks waiting to be taken again (for tests).
std::size_t spare_blocks();

}  // namespace tevla::quic::detail
