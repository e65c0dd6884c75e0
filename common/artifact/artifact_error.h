// Why a release document or its signature was refused. An ArtifactError is a plain value that
// displays as one fixed text; it has no cause chain. `ArtifactResult<T>` holds a value or one.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.h"

namespace tevla::artifact {

enum class MalformedReason { ExpectedFourLines, BodyNot74Bytes, NoTrustedComment, NotBase64 };

class ArtifactError {
 public:
  enum class Kind {
    Malformed,
    UnknownKey,
    UnsupportedAlgorithm,
    BadSignature,
    BadCommentSignature,
    DigestMismatch,
    VersionMismatch,
    Json,
  };

  static ArtifactError malformed(MalformedReason reason);
  // `key_id_hex`: the signature's key id as 16 lowercase hexadecimal digits.
  static ArtifactError unknown_key(std::string key_id_hex);
  // `algorithm`: the two algorithm bytes as text (invalid UTF-8 already replaced).
  static ArtifactError unsupported_algorithm(std::string algorithm);
  static ArtifactError bad_signature();
  static ArtifactError bad_comment_signature();
  static ArtifactError digest_mismatch(std::string expected, std::string computed);
  static ArtifactError version_mismatch(std::string pointer_version, std::string index_version);
  static ArtifactError json(std::string reader_message);

  Kind kind() const { return kind_; }
  MalformedReason malformed_reason() const { return reason_; }
  // What the text shows, e.g. "signature does not verify".
  std::string text() const;
  // The same text as the program's error value (no causes).
  Error to_error() const { return Error(text(), ErrorKind::InvalidData); }

 private:
  ArtifactError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  MalformedReason reason_ = MalformedReason::NotBase64;
  // The carried values, in the order the variant's description lists them.
  std::string first_;
  std::string second_;
};

// The text of a Malformed reason, e.g. "expected four lines".
std::string_view malformed_reason_text(MalformedReason reason);

template <class T>
class [[nodiscard]] ArtifactResult {
 public:
  ArtifactResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT: implicit
  ArtifactResult(ArtifactError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const ArtifactError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, ArtifactError> v_;
};

}  // namespace tevla::artifact
