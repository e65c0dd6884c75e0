// RFC 3339 text of a UTC time, as the inspector's JSON and the request log write it:
// "YYYY-MM-DDTHH:MM:SS", then a fraction of 3, 6 or 9 digits (the fewest that show every
// non-zero sub-second digit; none when the fraction is zero), then "+00:00".
// Pure function; thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace tevla {

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace tevla
