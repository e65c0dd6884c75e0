/*
 * Tests a record against the bars to a replay and returns the text of the first that holds. The
 * texts are string literals, so the view stays valid after the record is gone.
 */
#include "client/inspect/replay_reason.h"

#include <variant>

namespace tevla::inspect {

std::optional<std::string_view> replay_reason(const CaptureRecord& record) {
  if (record.outcome == Outcome::Upgraded) return "this is a protocol upgrade (101), not a request/response pair";
  if (std::holds_alternative<TruncatedBody>(record.req_body)) {
    return "the request body was truncated at the capture limit; replaying it would send a body that does not "
           "match its Content-Length";
  }
  if (std::holds_alternative<SkippedBody>(record.req_body)) {
    return "the request body was not captured, so there is nothing to replay";
  }
  // Last on purpose: placed earlier, it would hide the more precise reasons above for records that
  // also lack a copy.
  if (!record.request_copy) return "no complete copy of this request was kept";
  return std::nullopt;
}

}  // namespace tevla::inspect
