/*
 * Hashes the secret once with BLAKE2b under a fresh random key, then hashes each candidate under
 * that same key and compares the two digests.
 */
#include "relay/access/secret_digest.h"

#include <sodium.h>

#include <cstdlib>

namespace tevla::relay {

SecretDigest::SecretDigest(std::string_view secret) {
  if (sodium_init() < 0) std::abort();  // no usable entropy source: nothing safe to fall back to
  // The key is filled before the digest is taken, because digest_of reads it.
  randombytes_buf(key_.data(), key_.size());
  digest_ = digest_of(secret);
}

SecretDigest::Digest SecretDigest::digest_of(std::string_view text) const {
  Digest out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     key_.data(), key_.size());
  return out;
}

bool SecretDigest::matches(std::string_view candidate) const {
  const Digest presented = digest_of(candidate);
  return sodium_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace tevla::relay
