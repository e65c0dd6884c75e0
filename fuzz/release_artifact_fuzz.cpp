// libFuzzer target for release verification: decode_base64_strict, verify_minisig and the
// release documents. The first input byte picks what the rest is:
//   0  base64 text: a decoded size must be three bytes per group of four, less one per "=";
//   1  a document and a signature document, split at the first NUL byte, against a fixed key;
//   2  a pointer and an index, split at the first NUL, signed here with the fixed key, so the
//      documents' readers, the digest and the version checks are reached; a verified release must
//      hold what the checks promise, and its download URL must stay in the version's folder;
//   3  a trusted comment (up to the first NUL) and a document, signed here: verification must
//      give back exactly the comment when it is one line.
// Any broken promise traps.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/artifact/base64_strict.h"
#include "common/artifact/crypto.h"
#include "common/artifact/minisig.h"
#include "common/artifact/release_verification.h"
#include "common/utf8.h"

namespace {

using namespace tevla::artifact;

struct FixedKey {
  ReleaseKey key;
  std::vector<unsigned char> secret = std::vector<unsigned char>(crypto_sign_SECRETKEYBYTES);
  FixedKey() {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(key.public_key.data(), secret.data(), seed);
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  }
};

const FixedKey& fixed() {
  static const FixedKey k;
  return k;
}

std::string base64(std::string_view bytes) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return out.data();
}

std::string detached(std::string_view message) {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), fixed().secret.data());
  return signature;
}

std::string sign(std::string_view document, std::string_view comment) {
  const std::string signature = detached(document);
  std::string body = "Ed";
  body.append(reinterpret_cast<const char*>(fixed().key.key_id.data()), 8);
  body += signature;
  return "untrusted comment: fuzz\n" + base64(body) + "\ntrusted comment: " + std::string(comment) + "\n" +
         base64(detached(signature + std::string(comment))) + "\n";
}

std::pair<std::string_view, std::string_view> split_at_nul(std::string_view bytes) {
  const auto at = bytes.find('\0');
  if (at == std::string_view::npos) return {bytes, {}};
  return {bytes.substr(0, at), bytes.substr(at + 1)};
}

void check_base64(std::string_view text) {
  auto decoded = decode_base64_strict(text);
  if (!decoded.ok()) return;
  // Three bytes per group of four, less one per "=".
  const std::string_view trimmed = tevla::utf8::trim(text);
  std::size_t padding = 0;
  for (char c : trimmed) padding += c == '=' ? 1 : 0;
  if (trimmed.size() % 4 != 0 || decoded.value().size() != trimmed.size() / 4 * 3 - padding) __builtin_trap();
}

void check_release(std::string_view pointer, std::string_view index) {
  const ReleaseKey keys[] = {fixed().key};
  auto release = verify_release_metadata(keys, pointer, sign(pointer, "p"), index, sign(index, "i"));
  if (!release.ok()) return;
  const VerifiedRelease& r = release.value();
  if (r.pointer.index_sha256 != sha256_hex(index) || r.pointer.version != r.index.version) __builtin_trap();
  for (const auto& [platform, entry] : r.index.platforms) {
    auto target = platform_download(r, platform, "https://h/r", "https://s");
    if (!target.ok()) continue;
    const std::string folder = "https://h/r/v" + r.index.version + "/";
    if (target.value().url.rfind(folder, 0) != 0) __builtin_trap();
    const std::string_view file = std::string_view(target.value().url).substr(folder.size());
    if (file.find('/') != std::string_view::npos || file.find("..") != std::string_view::npos) __builtin_trap();
  }
}

void check_comment_round_trip(std::string_view comment, std::string_view document) {
  const ReleaseKey keys[] = {fixed().key};
  auto verified = verify_minisig(keys, document, sign(document, comment));
  // A comment of one line (no line feed, no carriage return that would end up before one) comes back whole.
  const bool one_line = comment.find('\n') == std::string_view::npos && (comment.empty() || comment.back() != '\r');
  if (one_line && (!verified.ok() || verified.value() != comment)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_base64(rest); break;
    case 1: {
      const auto [document, signature] = split_at_nul(rest);
      const ReleaseKey keys[] = {fixed().key};
      (void)verify_minisig(keys, document, signature);
      break;
    }
    case 2: {
      const auto [pointer, index] = split_at_nul(rest);
      check_release(pointer, index);
      break;
    }
    case 3: {
      const auto [comment, document] = split_at_nul(rest);
      check_comment_round_trip(comment, document);
      break;
    }
  }
  return 0;
}
