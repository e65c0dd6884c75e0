#include "common/quic/detail/block_pool.h"

#include <sanitizer/asan_interface.h>

#include <mutex>
#include <vector>

namespace tevla::quic::detail {

namespace {

struct Spares {
  std::mutex mutex;
  std::vector<std::uint8_t*> blocks;
};

// Never destroyed: blocks may be given back while other statics are torn down at exit. The
// blocks it holds stay reachable, so a leak checker does not count them.
Spares& spares() {
  static Spares* list = [] {
    auto* s = new Spares;
    s->blocks.reserve(kMaxSpareBlocks);
    return s;
  }();
  return *list;
}

}  // namespace

void BlockDeleter::operator()(std::uint8_t* bytes) const noexcept {
  if (!bytes) return;
  if (pooled) {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    if (s.blocks.size() < kMaxSpareBlocks) {
      // A spare block reads as freed memory to the address sanitizer until it is taken again.
      ASAN_POISON_MEMORY_REGION(bytes, kBlockSize);
      s.blocks.push_back(bytes);
      return;
    }
  }
  delete[] bytes;
}

Block take_block(std::size_t size) {
  if (size != kBlockSize) return Block(new std::uint8_t[size], BlockDeleter{false});
  std::uint8_t* bytes = nullptr;
  {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    if (!s.blocks.empty()) {
      bytes = s.blocks.back();
      s.blocks.pop_back();
    }
  }
  if (bytes) {
    ASAN_UNPOISON_MEMORY_REGION(bytes, kBlockSize);
  } else {
    bytes = new std::uint8_t[kBlockSize];
  }
  return Block(bytes, BlockDeleter{true});
}

std::size_t spare_blocks() {
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  return s.blocks.size();
}

}  // namespace tevla::quic::detail
