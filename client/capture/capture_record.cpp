/*
 * Gives the enums their fixed texts and counts the bytes a record is charged for.
 */
#include "client/capture/capture_record.h"

namespace tevla {

std::string_view outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Completed: return "completed";
    case Outcome::Upgraded: return "upgraded";
    case Outcome::LocalDown: return "local_down";
    case Outcome::Aborted: return "aborted";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is left out.
  return "aborted";
}

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::Budget: return "budget";
    case SkipReason::Upgraded: return "upgraded";
    case SkipReason::InspectorOff: return "inspector_off";
  }
  return "budget";
}

std::uint64_t kept_bytes(const CapturedBody& body) {
  if (const auto* full = std::get_if<FullBody>(&body)) return full->bytes.size();
  if (const auto* truncated = std::get_if<TruncatedBody>(&body)) return truncated->bytes.size();
  return 0;
}

// A request body and the request copy are separate byte lists, so a replayable request's body
// counts twice.
std::uint64_t held_bytes(const CaptureRecord& record) {
  return kept_bytes(record.req_body) + kept_bytes(record.resp_body) +
         (record.request_copy ? record.request_copy->size() : 0);
}

}  // namespace tevla
