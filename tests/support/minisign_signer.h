// Signing helpers for the release-verification tests: Debian's `minisign` for real signature
// documents, and libsodium for the ones minisign will not make (other algorithm ids, broken trusted
// comment signatures). Keys and files live in a temporary folder removed with the object.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/artifact/minisig.h"

namespace tevla::test {

// A minisign keypair made by `minisign -G -W` in its own temporary folder.
class MinisignKey {
 public:
  MinisignKey();
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // The key as the verifier's table holds it (from the .pub file's second line).
  const artifact::ReleaseKey& release_key() const { return key_; }
  const std::filesystem::path& secret_key_file() const { return secret_; }

  // The signature document `minisign -S` writes for `document`; `legacy` is pure Ed25519 ("-l"),
  // otherwise minisign's default prehashed form.
  std::string sign(std::string_view document, std::string_view trusted_comment, bool legacy = true) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path secret_;
  artifact::ReleaseKey key_;
};

// A raw Ed25519 key with a key id of its choice, for signature documents built by hand.
class RawSigner {
 public:
  explicit RawSigner(std::array<std::uint8_t, 8> key_id);

  artifact::ReleaseKey release_key() const;
  // A four-line minisign document; `algorithm` goes into bytes 0-1 of the body as given.
  // `comment_signed` is the trusted comment that the global signature covers (by default the one shown).
  std::string sign(std::string_view document, std::string_view trusted_comment, std::string_view algorithm = "Ed",
                   const std::string* comment_signed = nullptr) const;

 private:
  std::array<std::uint8_t, 8> key_id_;
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

std::string base64_standard(std::string_view bytes);

}  // namespace tevla::test
