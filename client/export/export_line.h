// export_line: one line of the request log, a compact JSON object of a record's summary with
// the keys in a fixed order (absent values as null), without the line feed. Pure; thread-safe.
#pragma once

#include <string>

#include "client/capture/record_summary.h"

namespace tevla {

std::string export_line(const RecordSummary& summary);

}  // namespace tevla
