/*
 * Derives a fixed secret from a private key file, computes reset tokens from it, and builds
 * rate-limited reset packets. The key is parsed and exported again as DER, then run through HKDF
 * extract and expand into 32 bytes. Tokens depend only on that secret and the connection id, so
 * the one put in a reset matches the one handed out earlier for the same id. Only the rate limit
 * changes after construction.
 */
#include "common/quic/detail/stateless_reset.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <memory>

namespace tevla::quic::detail {

namespace {

// Binds the derived secret to this one use of the key.
constexpr std::string_view kLabel = "tevla quic stateless reset secret v1";

Error key_error(const std::string& key_file, int rv) {
  return Error(fmt::format("cannot read the private key {}: {}", key_file, gnutls_strerror(rv)));
}

}  // namespace

Result<StatelessReset> StatelessReset::from_key_file(const std::string& key_file) {
  gnutls_datum_t pem{};
  int rv = gnutls_load_file(key_file.c_str(), &pem);
  if (rv != 0) return key_error(key_file, rv);
  std::unique_ptr<unsigned char, void (*)(void*)> pem_owner(pem.data, gnutls_free);
  gnutls_x509_privkey_t key = nullptr;
  if ((rv = gnutls_x509_privkey_init(&key)) != 0) return key_error(key_file, rv);
  // Declared after the PEM owner, so every later return frees the key first and then the file's
  // bytes.
  std::unique_ptr<gnutls_x509_privkey_int, void (*)(gnutls_x509_privkey_t)> key_owner(key, gnutls_x509_privkey_deinit);
  if ((rv = gnutls_x509_privkey_import2(key, &pem, GNUTLS_X509_FMT_PEM, nullptr, 0)) != 0) return key_error(key_file, rv);
  // The DER form, so that the same key in another PEM wrapping gives the same secret.
  gnutls_datum_t der{};
  if ((rv = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &der)) != 0) return key_error(key_file, rv);
  std::unique_ptr<unsigned char, void (*)(void*)> der_owner(der.data, gnutls_free);

  // HKDF's extract step condenses the variable-length DER key into one 32-byte pseudorandom key;
  // the expand step below then mixes in the label. Changing either input changes every token.
  std::array<std::uint8_t, 32> prk{};
  gnutls_datum_t salt{nullptr, 0};
  rv = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &der, &salt, prk.data());
  std::array<std::uint8_t, 32> secret{};
  if (rv == 0) {
    gnutls_datum_t prk_datum{prk.data(), static_cast<unsigned>(prk.size())};
    gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kLabel.data())),
                        static_cast<unsigned>(kLabel.size())};
    rv = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info, secret.data(), secret.size());
  }
  // Wiped before the error check, so that the failure return clears the intermediate key and the
  // DER copy as well.
  gnutls_memset(prk.data(), 0, prk.size());
  gnutls_memset(der.data, 0, der.size);
  if (rv != 0) return Error(fmt::format("cannot derive the stateless reset secret: {}", gnutls_strerror(rv)));
  // The constructor copies the bytes, so the local array can be wiped right after.
  StatelessReset reset(secret);
  gnutls_memset(secret.data(), 0, secret.size());
  return reset;
}

StatelessReset::StatelessReset(std::span<const std::uint8_t> secret) {
  // A longer input is cut to 32 bytes; a shorter one leaves the remaining bytes zero.
  std::copy_n(secret.begin(), std::min(secret.size(), secret_.size()), secret_.begin());
}

void StatelessReset::token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  // Only fails for a secret ngtcp2 cannot take, which a fixed 32 bytes never is.
  ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid);
}

std::size_t StatelessReset::answer(const ngtcp2_cid& dcid, std::size_t received, std::span<std::uint8_t, kMaxSize> out,
                                   Clock::time_point now) {
  constexpr std::size_t kMinSize = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // Shorter than what it answers, so two servers can never keep answering each other.
  if (received <= kMinSize) return 0;
  // The first call finds no earlier time and keeps the full burst. Later calls add 20 per second:
  // half a second gives 10 more, capped at 100. A time before the last one adds nothing.
  if (refilled_ != Clock::time_point{}) {
    double seconds = std::chrono::duration<double>(now - refilled_).count();
    allowance_ = std::min(kBurst, allowance_ + std::max(0.0, seconds) * kPerSecond);
  }
  refilled_ = now;
  if (allowance_ < 1) return 0;
  // Spent before the packet is written, so a failed write still counts against the limit.
  allowance_ -= 1;

  // A 30-byte packet gets a 29-byte reset, a 1200-byte one gets 42. The check above keeps the size
  // at kMinSize or more, so the random part below never falls under ngtcp2's minimum.
  std::size_t size = std::min(received - 1, kMaxSize);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> reset_token{};
  token(dcid, reset_token.data());
  std::array<std::uint8_t, kMaxSize> random{};
  std::size_t random_size = size - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random_size);
  ngtcp2_ssize written =
      ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), reset_token.data(), random.data(), random_size);
  return written > 0 ? static_cast<std::size_t>(written) : 0;
}

}  // namespace tevla::quic::detail
