// Detached signatures in the minisign text format, checked against a table of trusted keys.
// Only pure Ed25519 ("Ed") signatures are accepted; the prehashed form ("ED") is refused.
// Pure functions of their arguments; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/artifact/artifact_error.h"
#include "common/error.h"

namespace tevla::artifact {

// One trusted signing key: its Ed25519 public key and the minisign key id that signatures name.
struct ReleaseKey {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> key_id{};
};

// The key of a minisign public key line (the base64 second line of a .pub file: "Ed", key id,
// public key). A text that is not one is an error naming why.
Result<ReleaseKey> parse_minisign_public_key(std::string_view base64_line);

// Checks `signature` (the signature document's text) over `document`'s exact bytes with the first
// key of `keys` whose id it names, then the global signature over the trusted comment. Returns the
// trusted comment, or the first failed check's error (line count, body, algorithm, key id, trusted
// comment line, global signature's base64, document signature, global signature).
ArtifactResult<std::string> verify_minisig(std::span<const ReleaseKey> keys, std::string_view document,
                                           std::string_view signature);

}  // namespace tevla::artifact
