// The JSON shapes of the inspector's API: `ApiList`, `ApiSummary`, `ApiDetail`, `ApiBody`,
// `ApiError` and `ReplayAnswer`. Compact (no white space), keys in a fixed order, no key ever
// left out (an absent value is null); texts are valid UTF-8 (invalid sequences become U+FFFD),
// binary bodies are standard base64 with padding. Pure functions over copies the caller owns, so
// they run outside the store's lock; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/capture/capture_record.h"
#include "client/capture/record_summary.h"

namespace tevla::inspect {

// The 404 text of the detail and replay routes.
inline constexpr std::string_view kNoSuchRequest = "no such request";

// {"version":…,"requests":[ApiSummary…]}; `oldest_first` is the store's snapshot, written newest
// first.
std::string write_api_list(std::uint64_t version, const std::vector<RecordSummary>& oldest_first);

// The eleven summary keys, then "replay_reason", "version_line", the two header lists and bodies.
std::string write_api_detail(const CaptureRecord& record);

// {"error":text}
std::string write_api_error(std::string_view text);

// {"id":id}
std::string write_replay_answer(std::uint64_t id);

}  // namespace tevla::inspect
