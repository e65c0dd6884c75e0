// The process's random generator for values the user sees (generated tokens): a ChaCha20 key
// stream under a 256-bit key drawn once from the operating system (getrandom through libsodium),
// with a fresh nonce per block. Process-wide; every call takes one lock (safe from any thread).
#pragma once

#include <cstdint>

namespace tevla {

// A value drawn uniformly from [0, upper_bound) by rejection sampling; 0 when upper_bound < 2.
std::uint32_t chacha_uniform(std::uint32_t upper_bound);

}  // namespace tevla
