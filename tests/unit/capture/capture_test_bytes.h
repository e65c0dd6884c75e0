// Small helpers for the capture tests: bytes from text, and a filled capture buffer.
#pragma once

#include <string>
#include <string_view>

#include "client/capture/capture_buffer.h"

namespace tevla::testing {

inline ByteList bytes_of(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return ByteList(begin, begin + text.size());
}

inline std::string text_of(const ByteList& bytes) { return std::string(as_text(bytes)); }

// A buffer as a tee leaves it after one exchange whose bytes all fitted.
inline CaptureBuffer buffer_of(std::string_view text, bool truncated = false, bool over_budget = false) {
  CaptureBuffer buffer;
  buffer.bytes = bytes_of(text);
  buffer.total = text.size();
  buffer.truncated = truncated;
  buffer.over_budget = over_budget;
  return buffer;
}

}  // namespace tevla::testing
