// The build's two trusted release signing keys (TEVLA_RELEASE_KEYS), primary first, as the
// verifier's key table. Read once; thread-safe.
#pragma once

#include <array>

#include "common/artifact/minisig.h"
#include "common/error.h"

namespace tevla {

// The table, or an error when a built-in key is not a minisign Ed25519 public key.
Result<std::array<artifact::ReleaseKey, 2>> release_keys();

}  // namespace tevla
