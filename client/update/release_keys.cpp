/*
 * Parses the build's two key strings into a table in their given order; the first one that fails
 * to parse fails the whole call.
 */
#include "client/update/release_keys.h"

#include "tevla/build_settings.h"

namespace tevla {

Result<std::array<artifact::ReleaseKey, 2>> release_keys() {
  std::array<artifact::ReleaseKey, 2> keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto key = artifact::parse_minisign_public_key(build::kReleaseKeys[i]);
    if (!key.ok()) return std::move(key).error().context("the build's release keys are unusable");
    keys[i] = key.value();
  }
  return keys;
}

}  // namespace tevla
