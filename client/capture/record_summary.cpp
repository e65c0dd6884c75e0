/*
 * Copies a record's small fields and reduces its bodies and request copy to flags, so that listing
 * or logging an exchange does not copy headers or captured bytes.
 */
#include "client/capture/record_summary.h"

#include <variant>

namespace tevla {

RecordSummary summarize(const CaptureRecord& record) {
  RecordSummary summary;
  summary.id = record.id;
  summary.at = record.at;
  summary.method = record.method;
  summary.path = record.path;
  summary.status = record.status;
  summary.local_duration_ms = record.local_duration_ms;
  summary.req_bytes = record.req_bytes;
  summary.resp_bytes = record.resp_bytes;
  summary.outcome = record.outcome;
  // A kept copy alone is not enough: upgraded, aborted and local-down exchanges are never marked
  // replayable.
  summary.replayable = record.request_copy.has_value() && record.outcome == Outcome::Completed;
  summary.req_truncated = std::holds_alternative<TruncatedBody>(record.req_body);
  summary.resp_truncated = std::holds_alternative<TruncatedBody>(record.resp_body);
  summary.replay_of = record.replay_of;
  return summary;
}

}  // namespace tevla
