// `CaptureRecord`: one captured exchange as the inspector and the request log show it, with its
// parts (`Outcome`, `CapturedBody`, `SkipReason`) and their fixed texts. Plain values: copyable,
// no behaviour beyond the small helpers below; build them with build_record or local_down_record
// (client/capture/build_record.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/capture/capture_buffer.h"

namespace tevla {

// UTC wall-clock time with nanosecond precision.
using CaptureTime = std::chrono::sys_time<std::chrono::nanoseconds>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class Outcome {
  Completed,  // a response status line was read
  Upgraded,   // the response status was 101
  LocalDown,  // the local service could not be reached; the 503 page was answered
  Aborted,    // no readable response status line
};
// "completed", "upgraded", "local_down", "aborted".
std::string_view outcome_text(Outcome outcome);

enum class SkipReason {
  Budget,        // the run's byte budget refused bytes of this direction
  Upgraded,      // the exchange switched protocols
  InspectorOff,  // the store serves only the request-log export
};
// "budget", "upgraded", "inspector_off".
std::string_view skip_reason_text(SkipReason reason);

// The body kinds. `binary`: the bytes hold a zero byte or are not valid UTF-8. `total`: every
// byte seen in that direction, head included.
struct EmptyBody {
  bool operator==(const EmptyBody&) const = default;
};
struct FullBody {
  ByteList bytes;
  bool binary = false;
  bool operator==(const FullBody&) const = default;
};
struct TruncatedBody {
  ByteList bytes;
  std::uint64_t total = 0;
  bool binary = false;
  bool operator==(const TruncatedBody&) const = default;
};
struct SkippedBody {
  SkipReason reason = SkipReason::Budget;
  std::uint64_t total = 0;
  bool operator==(const SkippedBody&) const = default;
};
using CapturedBody = std::variant<EmptyBody, FullBody, TruncatedBody, SkippedBody>;

// The bytes a body keeps: those of a Full or Truncated body, 0 otherwise.
std::uint64_t kept_bytes(const CapturedBody& body);

struct CaptureRecord {
  std::uint64_t id = 0;
  CaptureTime at{};
  std::string method;        // "?" without a readable request line, "-" for a local-down record
  std::string path;          // "?" without a readable request line
  std::string version_line;  // "?" without a readable request line, "-" for a local-down record
  std::optional<std::uint16_t> status;
  std::uint64_t local_duration_ms = 0;
  std::uint64_t req_bytes = 0;   // every byte seen towards the local service, heads included
  std::uint64_t resp_bytes = 0;  // every byte seen from the local service, heads included
  Outcome outcome = Outcome::Aborted;
  HeaderList req_headers;
  HeaderList resp_headers;
  CapturedBody req_body;
  CapturedBody resp_body;
  std::optional<ByteList> request_copy;  // the request exactly as captured, when replayable
  std::optional<std::uint64_t> replay_of;

  bool operator==(const CaptureRecord&) const = default;
};

// What the record holds against the budget: the kept bytes of both bodies plus the length of
// the request copy when present.
std::uint64_t held_bytes(const CaptureRecord& record);

}  // namespace tevla
