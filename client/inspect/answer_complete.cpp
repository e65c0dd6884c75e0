/*
 * Decides from an answer's head and the bytes read so far whether its body has ended. The tests
 * run in order: no head yet, no body by definition, a usable Content-Length, then chunked coding.
 * Nothing is remembered between calls, so the caller asks again after each read with the grown
 * buffer.
 */
#include "client/inspect/answer_complete.h"

#include <charconv>
#include <optional>
#include <span>
#include <string_view>

#include "client/capture/exchange_parse.h"
#include "common/ascii_case.h"
#include "common/utf8.h"

namespace tevla::inspect {

namespace {

const std::string* first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

// The plus sign is stripped here because from_chars does not take one. "+5" gives 5; "5, 5", "-5"
// and a value above 2^64-1 give none.
std::optional<std::uint64_t> decimal(std::string_view text) {
  text = utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool answer_complete(const CaptureBuffer& response, bool head_request) {
  const auto head = split_head(response.bytes);
  if (!head) return false;
  if (head_request) return true;
  if (const auto status = parse_status_code(head->first_line)) {
    if ((*status >= 100 && *status <= 199) || *status == 204 || *status == 304) return true;
  }
  if (const std::string* length = first_header(head->headers, "content-length")) {
    // With a 100-byte head and a length of 50, a total of 150 passes (100 <= 100) and 149 does not
    // (100 <= 99). A value that decimal rejects falls through to the chunked test.
    if (const auto body = decimal(*length)) {
      // head + body without wrap-around: a length near 2^64 can never be complete.
      return *body <= response.total && head->head_len <= response.total - *body;
    }
  }
  const std::string* encoding = first_header(head->headers, "transfer-encoding");
  if (!encoding || !ascii_iequals(*encoding, "chunked")) return false;
  const std::span<const std::byte> after_head = std::span<const std::byte>(response.bytes).subspan(head->head_len);
  return dechunk(after_head).has_value();
}

}  // namespace tevla::inspect
