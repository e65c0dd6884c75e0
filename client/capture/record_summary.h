// `RecordSummary`: the light copy of a `CaptureRecord` that the inspector's list and the request
// log use. Plain value; `summarize` copies what it needs, so the summary outlives the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/capture/capture_record.h"

namespace tevla {

struct RecordSummary {
  std::uint64_t id = 0;
  CaptureTime at{};
  std::string method;
  std::string path;
  std::optional<std::uint16_t> status;
  std::uint64_t local_duration_ms = 0;
  std::uint64_t req_bytes = 0;
  std::uint64_t resp_bytes = 0;
  Outcome outcome = Outcome::Aborted;
  bool replayable = false;      // a request copy was kept and the outcome is Completed
  bool req_truncated = false;   // req_body is Truncated
  bool resp_truncated = false;  // resp_body is Truncated
  std::optional<std::uint64_t> replay_of;

  bool operator==(const RecordSummary&) const = default;
};

RecordSummary summarize(const CaptureRecord& record);

}  // namespace tevla
