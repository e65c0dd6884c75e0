// A secret kept only as a keyed digest, so that a presented value is compared with it in
// constant time whatever the lengths (both sides are digests of equal length). The key is random
// per instance. Immutable after construction; safe to share between threads.
#pragma once

#include <array>
#include <string_view>

namespace tevla::relay {

class SecretDigest {
 public:
  explicit SecretDigest(std::string_view secret);

  bool matches(std::string_view candidate) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digest_of(std::string_view text) const;

  std::array<unsigned char, 32> key_{};
  Digest digest_{};
};

}  // namespace tevla::relay
