// API keys: generated at random, handed to the user once, stored only as their SHA-256 hash and
// checked in constant time. Keys have 256 random bits, so a plain hash (no salt, no stretching)
// is enough to keep a leaked configuration file from revealing them.
// Pure functions, safe from any thread once libsodium is initialised (done on first use).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/config.h"

namespace tevla::relay {

// "tvk_" followed by 43 URL-safe base64 characters (32 random bytes).
std::string generate_api_key();

// "sha256:" and the 64 lowercase hexadecimal digits of SHA-256(key).
std::string hash_api_key(std::string_view key);

// Whether `text` has the stored form of hash_api_key.
bool is_key_hash(std::string_view text);

// The account that holds `key`, or none. Every stored hash is compared, each in constant time,
// so the time taken does not tell how close a guess came or which account matched.
const Account* find_account_by_key(const RelayConfig& config, std::string_view key);

}  // namespace tevla::relay
