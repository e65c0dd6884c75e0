/*
 * Reads captured HTTP/1 bytes without trusting their form. `split_head` finds the blank line,
 * separates the first line from the header lines and reports where the body starts; the first line
 * can then go to `parse_request_line` or `parse_status_code`. `dechunk` works on body bytes alone,
 * so the head must be cut off first. Inner steps pass views around, and texts are copied only into
 * the results.
 */
#include "client/capture/exchange_parse.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

namespace tevla {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The piece after the last CR LF is added even when empty, so the result has at least one line and
// `split_head` may take the front unchecked.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
}

// Reads the hexadecimal size before any ';' extension: "1A;x=y" gives 26. Blanks around the digits
// and one leading '+' are accepted.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  if (!utf8::is_valid(line)) return std::nullopt;
  std::string_view digits = utf8::trim(line.substr(0, line.find(';')));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // A value above this bound would lose its top bits in the shift: sixteen F digits still fit, a
    // seventeenth is refused.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

std::optional<CapturedHead> split_head(std::span<const std::byte> bytes) {
  const std::string_view all = as_text(bytes);
  if (all.size() < kHeadEnd.size()) return std::nullopt;
  const std::size_t end = all.find(kHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  // Only a head that is not UTF-8 is copied to be mended; the lines below are copied anyway.
  std::string_view text = all.substr(0, end);
  // Declared outside the condition because the line views point into it until the head is built.
  std::string mended;
  if (!utf8::is_valid(text)) text = mended = utf8::lossy(text);
  std::vector<std::string_view> lines = split_lines(text);
  CapturedHead head;
  head.first_line = std::string(lines.front());
  lines.erase(lines.begin());
  head.headers = parse_header_lines(lines);
  // Counted in the captured bytes, not the mended text, whose length can differ, so it stays a
  // valid offset into the buffer.
  head.head_len = end + kHeadEnd.size();
  return head;
}

HeaderList parse_header_lines(const std::vector<std::string_view>& lines) {
  HeaderList headers;
  headers.reserve(lines.size());
  for (std::string_view line : lines) {
    // Only the first colon splits, so "Host: localhost:3000" keeps its port in the value. Repeated
    // names stay as separate entries in arrival order.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(utf8::trim(line.substr(0, colon))), std::string(utf8::trim(line.substr(colon + 1))));
  }
  return headers;
}

std::optional<RequestLine> parse_request_line(std::string_view text) {
  std::string_view pieces[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
      // Only the third piece may end the text; running out of spaces earlier means a token is
      // missing.
      if (i < 2) return std::nullopt;
      pieces[i] = text;
      break;
    }
    pieces[i] = text.substr(0, space);
    text.remove_prefix(space + 1);
  }
  // Two spaces in a row make an empty piece, so "GET  /a HTTP/1.1" is refused here. Text after a
  // third space has already been dropped.
  if (pieces[0].empty() || pieces[1].empty() || !pieces[2].starts_with("HTTP/")) return std::nullopt;
  return RequestLine{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
}

std::optional<std::uint16_t> parse_status_code(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view code = text.substr(space + 1);
  // The reason phrase is optional: "HTTP/1.1 404 Not Found" and "HTTP/1.1 404" both give 404.
  code = code.substr(0, code.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

std::optional<ByteList> dechunk(std::span<const std::byte> bytes) {
  const std::string_view all = as_text(bytes);
  ByteList body;
  std::size_t at = 0;
  for (;;) {
    if (all.size() - at < 2) return std::nullopt;
    const std::size_t line_end = all.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> size = parse_chunk_size(all.substr(at, line_end - at));
    if (!size) return std::nullopt;
    // Only the zero-size chunk ends in success, so a capture cut off before it gives no body, even
    // if earlier chunks were read. Trailers after it are ignored.
    if (*size == 0) return body;
    at = line_end + 2;
    const std::size_t left = all.size() - at;
    // Room for the chunk and its two closing bytes is checked by subtraction, since adding 2 to a
    // huge size could wrap. This also keeps `at` within the input for the next round.
    if (left < 2 || *size > left - 2) return std::nullopt;
    const auto chunk = bytes.subspan(at, static_cast<std::size_t>(*size));
    body.insert(body.end(), chunk.begin(), chunk.end());
    at += static_cast<std::size_t>(*size) + 2;
  }
}

bool is_binary(std::span<const std::byte> bytes) {
  const std::string_view text = as_text(bytes);
  // A zero byte is valid UTF-8, so it needs its own test.
  return text.find('\0') != std::string_view::npos || !utf8::is_valid(text);
}

}  // namespace tevla
