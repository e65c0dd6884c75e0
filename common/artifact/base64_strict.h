// The strict base64 reader of signature documents: the standard alphabet with "=" padding, taken
// four characters at a time after trimming white space at both ends. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/artifact/artifact_error.h"

namespace tevla::artifact {

// The decoded bytes, or Malformed "not valid base64". Each group of four is read by itself: a
// padded group need not be the last one ("QQ==QUJD" is A A B C) and the bits that padding drops
// are not checked ("QR==" is A).
ArtifactResult<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace tevla::artifact
