// The forgiving pieces of exchange parsing: the head of one direction, its header lines, the
// request line, the status code and chunked framing. They read whatever crossed the tunnel, so
// none of them fails loudly: what cannot be read gives an absent value. Pure functions; the
// results own their texts. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/capture/capture_buffer.h"
#include "client/capture/capture_record.h"

namespace tevla {

struct CapturedHead {
  std::string first_line;  // the request line or the status line
  HeaderList headers;
  std::size_t head_len = 0;  // bytes of the head including the blank line

  bool operator==(const CapturedHead&) const = default;
};

// The head up to the first CR LF CR LF, decoded as UTF-8 with U+FFFD for invalid sequences;
// absent when there is no CR LF CR LF.
std::optional<CapturedHead> split_head(std::span<const std::byte> bytes);

// Each line split at its first ':', name and value trimmed of Unicode white space, case kept;
// lines without ':' are skipped.
HeaderList parse_header_lines(const std::vector<std::string_view>& lines);

struct RequestLine {
  std::string method;
  std::string path;
  std::string version_line;

  bool operator==(const RequestLine&) const = default;
};
// The three tokens of a request line split at single spaces; absent when the method or path is
// empty or the version does not begin with "HTTP/".
std::optional<RequestLine> parse_request_line(std::string_view text);

// The three ASCII digits after the first space of a status line; absent otherwise.
std::optional<std::uint16_t> parse_status_code(std::string_view text);

// The body of chunked framing up to the zero-size chunk; absent on any fault in the framing.
std::optional<ByteList> dechunk(std::span<const std::byte> bytes);

// True when `bytes` hold a zero byte or are not valid UTF-8.
bool is_binary(std::span<const std::byte> bytes);

}  // namespace tevla
