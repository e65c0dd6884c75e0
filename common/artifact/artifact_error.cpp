/*
 * Builds the error values of release checking and renders them as text. A factory sets the kind
 * and stores what it carries, either a reason or up to two strings whose meaning depends on the
 * kind alone. text() switches on the kind and puts them back into a sentence, so a factory and its
 * case in text() have to change together.
 */
#include "common/artifact/artifact_error.h"

#include <fmt/format.h>

namespace tevla::artifact {

std::string_view malformed_reason_text(MalformedReason reason) {
  switch (reason) {
    case MalformedReason::ExpectedFourLines: return "expected four lines";
    case MalformedReason::BodyNot74Bytes: return "signature body is not 74 bytes";
    case MalformedReason::NoTrustedComment: return "third line is not a trusted comment";
    case MalformedReason::NotBase64: return "not valid base64";
  }
  // Reached only by a value that is no enumerator; without it the function would run off its end.
  return "not valid base64";
}

ArtifactError ArtifactError::malformed(MalformedReason reason) {
  ArtifactError error(Kind::Malformed);
  // The constructor takes no reason, so it is set afterwards. Other kinds keep the member's
  // initial NotBase64, which means malformed_reason() says something only when kind() is
  // Malformed.
  error.reason_ = reason;
  return error;
}

ArtifactError ArtifactError::unknown_key(std::string key_id_hex) { return {Kind::UnknownKey, std::move(key_id_hex)}; }

ArtifactError ArtifactError::unsupported_algorithm(std::string algorithm) {
  return {Kind::UnsupportedAlgorithm, std::move(algorithm)};
}

ArtifactError ArtifactError::bad_signature() { return ArtifactError(Kind::BadSignature); }

ArtifactError ArtifactError::bad_comment_signature() { return ArtifactError(Kind::BadCommentSignature); }

// With expected "aa" and computed "bb", first_ is "aa" and text() gives "index digest is bb, but
// the channel pointer names aa".
ArtifactError ArtifactError::digest_mismatch(std::string expected, std::string computed) {
  return {Kind::DigestMismatch, std::move(expected), std::move(computed)};
}

ArtifactError ArtifactError::version_mismatch(std::string pointer_version, std::string index_version) {
  return {Kind::VersionMismatch, std::move(pointer_version), std::move(index_version)};
}

ArtifactError ArtifactError::json(std::string reader_message) { return {Kind::Json, std::move(reader_message)}; }

std::string ArtifactError::text() const {
  switch (kind_) {
    case Kind::Malformed: return fmt::format("signature file is malformed: {}", malformed_reason_text(reason_));
    case Kind::UnknownKey: return fmt::format("signature names key {}, which is not a release key", first_);
    case Kind::UnsupportedAlgorithm:
      return fmt::format("unsupported signature algorithm {}; only pure Ed is accepted", first_);
    case Kind::BadSignature: return "signature does not verify";
    case Kind::BadCommentSignature: return "trusted comment signature does not verify";
    // The computed digest first, the one the pointer names second.
    case Kind::DigestMismatch: return fmt::format("index digest is {}, but the channel pointer names {}", second_, first_);
    case Kind::VersionMismatch: return fmt::format("channel pointer names version {}, index says {}", first_, second_);
    case Kind::Json: return fmt::format("document is not valid JSON: {}", first_);
  }
  return "signature does not verify";
}

}  // namespace tevla::artifact
