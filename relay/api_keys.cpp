/*
 * Makes API keys, turns them into the form the configuration stores and finds the account for a
 * presented key. The hash covers the whole key text, "tvk_" included, so a key must be presented
 * exactly as it was generated. Lookup hashes the presented key with hash_api_key and compares the
 * resulting texts, not the raw digests.
 */
#include "relay/api_keys.h"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace tevla::relay {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";
constexpr std::string_view kKeyPrefix = "tvk_";

void ensure_sodium() {
  // The static is initialised once even when several threads arrive together; later calls only
  // read the flag.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no safe randomness: nothing below may run
}

std::array<unsigned char, crypto_hash_sha256_BYTES> digest_of(std::string_view key) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return digest;
}

}  // namespace

std::string generate_api_key() {
  ensure_sodium();
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  // The length macro counts the terminating zero as well as the 43 characters, so the buffer can
  // be appended below as a C string.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw.data(), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw.data(), raw.size());
  return std::string(kKeyPrefix) + text;
}

std::string hash_api_key(std::string_view key) {
  ensure_sodium();
  const auto digest = digest_of(key);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
  return std::string(kHashPrefix) + hex;
}

bool is_key_hash(std::string_view text) {
  // The size test comes first: 7 characters of prefix and 64 digits make 71. Uppercase digits are
  // refused because stored hashes are compared byte by byte.
  if (text.size() != kHashPrefix.size() + 64 || text.substr(0, kHashPrefix.size()) != kHashPrefix) return false;
  for (char c : text.substr(kHashPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const Account* find_account_by_key(const RelayConfig& config, std::string_view key) {
  ensure_sodium();
  const std::string presented = hash_api_key(key);
  const Account* found = nullptr;
  for (const Account& account : config.accounts) {
    for (const std::string& stored : account.key_hashes) {
      // Stored hashes all have the same length (checked at load), so only the contents vary.
      if (stored.size() == presented.size() && sodium_memcmp(stored.data(), presented.data(), presented.size()) == 0) {
        // The scan goes on after a match, so the last match would win; check_across_accounts
        // refuses a hash that is stored twice.
        found = &account;
      }
    }
  }
  return found;
}

}  // namespace tevla::relay
