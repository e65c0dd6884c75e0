// Whether a channel pointer is old enough to warn that the release host may be serving a stale
// channel. Pure: the caller passes the clock's reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevla {

// A time read from RFC 3339 text: whole seconds since 1970-01-01 00:00 UTC and the fraction of
// that second. Seconds, not a clock time point, so that any year of the grammar fits.
struct Rfc3339Time {
  std::int64_t seconds = 0;
  std::chrono::nanoseconds fraction{0};
};

// An RFC 3339 date-time: "2026-01-02T03:04:05Z", "...05.5+02:00"; "t", "z" and a blank separator
// too. Every field is checked against its range (the day against its month); a fraction may have
// any number of digits, of which the first nine count; a leap second (60) counts as second 59.
// Anything else is none.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// The whole days since `updated_at` when that is 91 days or more (more than 7862399 seconds);
// none when it is less, in the future, or not an RFC 3339 time.
std::optional<std::int64_t> stale_pointer_days(std::string_view updated_at, std::chrono::system_clock::time_point now);

}  // namespace tevla
