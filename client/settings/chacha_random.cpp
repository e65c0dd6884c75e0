#include "client/settings/chacha_random.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tevla {
namespace {

// libsodium's default randombytes here is the kernel's generator; the key stream itself comes
// from crypto_stream_chacha20 so the process owns one seeded ChaCha20 generator.
class ChaChaGenerator {
 public:
  ChaChaGenerator() {
    if (sodium_init() < 0) std::abort();  // no usable entropy source: nothing safe to fall back to
    randombytes_buf(key_.data(), key_.size());
  }
  ChaChaGenerator(const ChaChaGenerator&) = delete;
  ChaChaGenerator& operator=(const ChaChaGenerator&) = delete;

  std::uint32_t next_word() {
    std::lock_guard lock(mutex_);
    if (offset_ == block_.size()) refill();
    std::uint32_t word;
    std::memcpy(&word, block_.data() + offset_, sizeof word);
    offset_ += sizeof word;
    return word;
  }

 private:
  void refill() {
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &counter_, sizeof counter_);
    ++counter_;
    crypto_stream_chacha20(block_.data(), block_.size(), nonce.data(), key_.data());
    offset_ = 0;
  }

  std::mutex mutex_;
  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<unsigned char, 256> block_{};
  std::size_t offset_ = block_.size();
  std::uint64_t counter_ = 0;
};

ChaChaGenerator& generator() {
  static ChaChaGenerator instance;
  return instance;
}

}  // namespace

std::uint32_t chacha_uniform(std::uint32_t upper_bound) {
  if (upper_bound < 2) return 0;
  // Words below 2^32 mod upper_bound would favour the low values; draw again for those.
  const std::uint32_t reject_below = (0u - upper_bound) % upper_bound;
  for (;;) {
    const std::uint32_t word = generator().next_word();
    if (word >= reject_below) return word % upper_bound;
  }
}

}  // namespace tevla
