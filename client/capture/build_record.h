// Turns the two capture buffers of an exchange into a `CaptureRecord`, and builds the record of a
// stream whose local connection could not be made. Never fails on any input: unreadable parts
// become "?" texts, an absent status, `Empty` bodies, still-chunked bytes or `Aborted`.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "client/capture/capture_buffer.h"
#include "client/capture/capture_record.h"
#include "client/capture/exchange_parse.h"

namespace tevla {

// How one direction's body is kept (skipped, empty, full or truncated, de-chunked when its
// first Transfer-Encoding header is exactly "chunked").
CapturedBody classify_body(const CaptureBuffer& buffer, const std::optional<CapturedHead>& head, bool keep_bodies,
                           bool upgraded);

// The record of one exchange; the buffers' contents are taken over. `keep_bodies` is false when
// the store serves only the request-log export (replay passes true).
CaptureRecord build_record(std::uint64_t id, CaptureTime at, CaptureBuffer request, CaptureBuffer response,
                           std::uint64_t local_duration_ms, bool keep_bodies);

// The record of a stream whose local service on `port` could not be reached (status 503).
CaptureRecord local_down_record(std::uint64_t id, CaptureTime at, std::uint16_t port);

}  // namespace tevla
