/*
 * Reads minisign public keys and checks a detached signature text against a table of them.
 * verify_minisig takes the algorithm, key id and signature from the second line and picks the key
 * by its id. It verifies twice with that key: first the document, then the document's signature
 * joined with the trusted comment. The steps return at the first failure, so their order decides
 * which error a text with several faults gets.
 */
#include "common/artifact/minisig.h"

#include <algorithm>
#include <vector>

#include "common/artifact/base64_strict.h"
#include "common/artifact/crypto.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace tevla::artifact {

namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// Two algorithm bytes, eight of key id and the 64 of an Ed25519 signature: 2 + 8 + 64 = 74.
constexpr std::size_t kBodySize = 74;
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;

// The first four lines of `text`: split at line feeds, a carriage return right before a line feed
// belonging to the line ending; a last line without a line feed counts, an empty rest does not.
std::vector<std::string_view> first_four_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 4) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  }
  return lines;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Invalid UTF-8 becomes U+FFFD, as the error shows the bytes as text.
std::string lossy_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (char32_t c : utf8::decode({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) out += utf8::encode(c);
  return out;
}

}  // namespace

Result<ReleaseKey> parse_minisign_public_key(std::string_view base64_line) {
  auto decoded = decode_base64_strict(base64_line);
  if (!decoded.ok()) return Error("a release key is not base64");
  const auto& bytes = decoded.value();
  ReleaseKey key;
  // The sum is 2 + 8 + 32 = 42 bytes. Checking it first keeps the index reads and both copies
  // below within `bytes`.
  if (bytes.size() != kAlgorithmSize + key.key_id.size() + key.public_key.size()) {
    return Error("a release key is not a minisign public key (wrong length)");
  }
  if (bytes[0] != 'E' || bytes[1] != 'd') return Error("a release key is not an Ed25519 minisign public key");
  std::copy_n(bytes.begin() + kAlgorithmSize, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes.begin() + kAlgorithmSize + key.key_id.size(), key.public_key.size(), key.public_key.begin());
  return key;
}

ArtifactResult<std::string> verify_minisig(std::span<const ReleaseKey> keys, std::string_view document,
                                           std::string_view signature) {
  const auto lines = first_four_lines(signature);
  // The first line only has to be present; its content is not looked at. Lines after the fourth
  // are ignored.
  if (lines.size() < 4) return ArtifactError::malformed(MalformedReason::ExpectedFourLines);

  auto decoded_body = decode_base64_strict(lines[1]);
  if (!decoded_body.ok()) return decoded_body.error();
  const std::vector<std::uint8_t>& body = decoded_body.value();
  // The exact length makes the fixed offsets below valid: bytes 0 to 1 are the algorithm, 2 to 9
  // the key id and 10 to 73 the signature.
  if (body.size() != kBodySize) return ArtifactError::malformed(MalformedReason::BodyNot74Bytes);
  const std::span<const std::uint8_t> body_view(body);

  if (body[0] != 'E' || body[1] != 'd') return ArtifactError::unsupported_algorithm(lossy_text(body_view.first(2)));

  const auto key_id = body_view.subspan(kAlgorithmSize, kKeyIdSize);
  // The id only selects a key and proves nothing by itself. If two keys share an id, only the
  // first is tried.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const ReleaseKey& k) {
    return std::equal(k.key_id.begin(), k.key_id.end(), key_id.begin());
  });
  if (key == keys.end()) return ArtifactError::unknown_key(hex_lower(key_id));

  const std::string_view comment_line = lines[2];
  if (!comment_line.starts_with(kTrustedCommentPrefix)) {
    return ArtifactError::malformed(MalformedReason::NoTrustedComment);
  }
  // Must stay untrimmed: the second check covers these exact bytes, so dropping a signed trailing
  // space would make it fail.
  const std::string_view trusted_comment = comment_line.substr(kTrustedCommentPrefix.size());

  auto global_signature = decode_base64_strict(lines[3]);
  if (!global_signature.ok()) return global_signature.error();

  const auto document_signature = body_view.subspan(kAlgorithmSize + kKeyIdSize);
  if (!ed25519_verify(document_signature, bytes_of(document), key->public_key)) return ArtifactError::bad_signature();

  // The message is the 64 signature bytes followed by the comment. Including the signature ties
  // the comment to this document, so it cannot be carried over to another one.
  std::vector<std::uint8_t> global_message(document_signature.begin(), document_signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  // The fourth line's decoded length has not been checked before; ed25519_verify answers false
  // unless it is 64 bytes.
  if (!ed25519_verify(global_signature.value(), global_message, key->public_key)) {
    return ArtifactError::bad_comment_signature();
  }
  return std::string(trusted_comment);
}

}  // namespace tevla::artifact
