// Whether a channel pointer is old enough to warn that the release host may be serving a stale
// channel. Pure: the caller passes the clock's reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevla {

// An RFC 3339 time ("2026-01-02T03:04:05Z", "...05.5+02:00"; "t", "z" and a blank separator too).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The whole days since `updated_at` when that is 91 days or more (more than 7862399 seconds);
// none when it is less, in the future, or not an RFC 3339 time.
std::optional<std::int64_t> stale_pointer_days(std::string_view updated_at, std::chrono::system_clock::time_point now);

}  // namespace tevla
