// Whether the answer a replay has read so far is complete, so that reading can stop even when the
// local service keeps the connection open. Pure; thread-safe.
#pragma once

#include "client/capture/capture_buffer.h"

namespace tevla::inspect {

// Complete once the head is in and: the request was HEAD; or the status is 1xx, 204 or 304; or
// the first Content-Length (a decimal number, an optional '+') is covered by what was read; or,
// without a usable Content-Length, the first Transfer-Encoding is "chunked" and the kept bytes
// after the head hold the zero-size chunk.
bool answer_complete(const CaptureBuffer& response, bool head_request);

}  // namespace tevla::inspect
