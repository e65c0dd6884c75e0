// The two primitives release verification rests on, through libsodium: SHA-256 as lowercase
// hexadecimal text and pure Ed25519 (RFC 8032) verification. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tevla::artifact {

// 64 lowercase hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Whether `signature` is a valid Ed25519 signature of `message` by `public_key`. A signature that is
// not 64 bytes long, or a key that is not 32, does not verify.
bool ed25519_verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> public_key);

}  // namespace tevla::artifact
