// Why a captured exchange cannot be replayed: shown in the detail (as the Replay button's
// tooltip) and answered with 409 by replay. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "client/capture/capture_record.h"

namespace tevla::inspect {

// The first rule that applies: a protocol upgrade, a truncated request body, a request body that
// was not captured, no request copy; none when the record can be replayed.
std::optional<std::string_view> replay_reason(const CaptureRecord& record);

}  // namespace tevla::inspect
