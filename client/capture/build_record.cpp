/*
 * Turns the raw bytes captured from one exchange into the record that is kept of it. build_record
 * splits both buffers into head and body, reads the request line and status, lets classify_body
 * decide what to keep of each body, and only then moves headers and request bytes into the record.
 * An exchange that found no local service has no bytes to parse, so local_down_record fills in
 * fixed values instead.
 */
#include "client/capture/build_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tevla {

namespace {

// Passing both end iterators makes a difference in length count as unequal, so "chunked" does not
// match "gzip, chunked".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Only the first Transfer-Encoding header counts, and only when it is exactly "chunked": a list
// that ends in chunked may be encoded underneath, and those bytes are shown as they came.
bool is_chunked(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (equals_ignoring_ascii_case(name, "transfer-encoding")) return equals_ignoring_ascii_case(value, "chunked");
  }
  return false;
}

}  // namespace

// The order of the checks decides the reported reason: an upgraded exchange that is also over
// budget is shown as Upgraded. Skipped bodies still carry the total size.
CapturedBody classify_body(const CaptureBuffer& buffer, const std::optional<CapturedHead>& head, bool keep_bodies,
                           bool upgraded) {
  if (upgraded) return SkippedBody{SkipReason::Upgraded, buffer.total};
  if (buffer.over_budget) return SkippedBody{SkipReason::Budget, buffer.total};
  if (!keep_bodies) return SkippedBody{SkipReason::InspectorOff, buffer.total};
  if (!head) return EmptyBody{};
  // A truncated buffer goes on even with nothing after the head, so that it is reported as
  // truncated and not as empty.
  if (buffer.bytes.size() <= head->head_len && !buffer.truncated) return EmptyBody{};
  // The min keeps the offset inside the buffer, as subspan requires.
  const std::span<const std::byte> after_head =
      std::span<const std::byte>(buffer.bytes).subspan(std::min(head->head_len, buffer.bytes.size()));
  ByteList body;
  if (is_chunked(head->headers)) {
    // When dechunk gives no result, the bytes are kept as they came, framing included.
    if (std::optional<ByteList> plain = dechunk(after_head)) body = std::move(*plain);
    else body.assign(after_head.begin(), after_head.end());
  } else {
    body.assign(after_head.begin(), after_head.end());
  }
  // Judged after dechunking, so the chunk framing does not influence the result.
  const bool binary = is_binary(body);
  if (buffer.truncated) return TruncatedBody{std::move(body), buffer.total, binary};
  return FullBody{std::move(body), binary};
}

CaptureRecord build_record(std::uint64_t id, CaptureTime at, CaptureBuffer request, CaptureBuffer response,
                           std::uint64_t local_duration_ms, bool keep_bodies) {
  std::optional<CapturedHead> request_head = split_head(request.bytes);
  std::optional<CapturedHead> response_head = split_head(response.bytes);

  CaptureRecord record;
  record.id = id;
  record.at = at;
  record.local_duration_ms = local_duration_ms;
  std::optional<RequestLine> line = request_head ? parse_request_line(request_head->first_line) : std::nullopt;
  record.method = line ? std::move(line->method) : "?";
  record.path = line ? std::move(line->path) : "?";
  record.version_line = line ? std::move(line->version_line) : "?";
  record.status = response_head ? parse_status_code(response_head->first_line) : std::nullopt;
  // Without a parsed status this comparison is false, and the outcome below becomes Aborted.
  const bool upgraded = record.status == 101;
  // Has to come before the headers are moved out, because classify_body looks for
  // Transfer-Encoding in them.
  record.req_body = classify_body(request, request_head, keep_bodies, upgraded);
  record.resp_body = classify_body(response, response_head, keep_bodies, upgraded);
  if (request_head) record.req_headers = std::move(request_head->headers);
  if (response_head) record.resp_headers = std::move(response_head->headers);
  record.req_bytes = request.total;
  record.resp_bytes = response.total;
  record.outcome = upgraded ? Outcome::Upgraded : record.status ? Outcome::Completed : Outcome::Aborted;
  // The verbatim copy is what replay sends: only a whole request whose answer was read.
  if (record.status && !upgraded && keep_bodies && !request.truncated && !request.over_budget) {
    // Moved last, since classify_body copies the body out of these same bytes.
    record.request_copy = std::move(request.bytes);
  }
  return record;
}

CaptureRecord local_down_record(std::uint64_t id, CaptureTime at, std::uint16_t port) {
  CaptureRecord record;
  record.id = id;
  record.at = at;
  record.method = "-";
  record.path = fmt::format("(no connection to localhost:{})", port);
  record.version_line = "-";
  // Set here, not read from any answer.
  record.status = 503;
  record.outcome = Outcome::LocalDown;
  record.req_body = EmptyBody{};
  record.resp_body = EmptyBody{};
  return record;
}

}  // namespace tevla
