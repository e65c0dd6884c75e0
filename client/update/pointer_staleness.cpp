/*
 * Parses an RFC 3339 timestamp by hand and works out whether it lies at least 91 days before a
 * given time. The parser reads the fixed-position fields first, then an optional fraction, then
 * the mandatory offset, and must end exactly at the end of the text. Its result is in UTC, so the
 * age is a plain subtraction of seconds, corrected by the fractions.
 */
#include "client/update/pointer_staleness.h"

#include <date/date.h>

namespace tevla {

namespace {

constexpr std::int64_t kStaleAfterSeconds = 7862399;  // 91 days minus one second
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kFractionDigits = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number written with exactly `count` digits at `at`, or none.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // Positions past the end yield none, so callers may ask for a field before knowing the text's
  // length.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view text) {
  // full-date "T" partial-time time-offset, at fixed places up to the seconds.
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  // Having the seconds proves the text has at least 19 characters, so the separator reads below
  // stay in bounds.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const char separator = text[10];
  if (text[4] != '-' || text[7] != '-' || (separator != 'T' && separator != 't' && separator != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const date::year_month_day date{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                  date::day{static_cast<unsigned>(*day)}};
  // date.ok() checks the day against its month and year, so 2025-02-29 is refused while 2024-02-29
  // passes.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // A leap second is not on the seconds-since-1970 line: it counts as the second before it.
  const int whole_second = *second == 60 ? 59 : *second;

  std::size_t at = 19;
  std::int64_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    int kept = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
      // Surplus digits are still stepped over, so that the offset is looked for after the last
      // one.
      if (kept == kFractionDigits) continue;  // finer than a nanosecond: cut off
      nanoseconds = nanoseconds * 10 + (text[at] - '0');
      ++kept;
    }
    if (at == first) return std::nullopt;
    // Scales to nanoseconds: ".5" gives 5 with one digit kept, and eight more multiplications make
    // it 500000000.
    for (; kept < kFractionDigits; ++kept) nanoseconds *= 10;
  }

  if (at >= text.size()) return std::nullopt;
  std::int64_t offset_seconds = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const auto offset_hour = digits_at(text, at + 1, 2);
    const auto offset_minute = digits_at(text, at + 4, 2);
    // A present offset minute proves the text reaches that far, so reading the colon before it is
    // in bounds.
    if (!offset_hour || !offset_minute || text[at + 3] != ':' || *offset_hour > 23 || *offset_minute > 59) {
      return std::nullopt;
    }
    offset_seconds = (*offset_hour * 60 + *offset_minute) * 60;
    if (text[at] == '-') offset_seconds = -offset_seconds;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  const std::int64_t days = date::sys_days(date).time_since_epoch().count();
  const std::int64_t local = days * kSecondsPerDay + (*hour * 60 + *minute) * 60 + whole_second;
  // Local time is ahead of UTC by a positive offset, hence the subtraction: 03:04:05+02:00 becomes
  // 01:04:05 UTC.
  return Rfc3339Time{local - offset_seconds, std::chrono::nanoseconds(nanoseconds)};
}

std::optional<std::int64_t> stale_pointer_days(std::string_view updated_at, std::chrono::system_clock::time_point now) {
  const auto published = parse_rfc3339(updated_at);
  if (!published) return std::nullopt;
  // floor, unlike a cast, rounds down before 1970 too, so the fraction is never negative and
  // matches the parsed form.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto now_fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_seconds);
  // The age in whole seconds, truncated toward zero: the fractions only move it by one second.
  std::int64_t age = now_seconds.time_since_epoch().count() - published->seconds;
  const auto fraction = now_fraction - published->fraction;
  // From 90.7 to 100.2 the seconds differ by 10 and the fractions by -0.5, so the true 9.5 becomes
  // 9. The next line mirrors this for times in the future: -9.5 becomes -9.
  if (age > 0 && fraction.count() < 0) --age;
  if (age < 0 && fraction.count() > 0) ++age;
  // An age of 7862399 seconds gives none; 7862400 gives exactly 91 days.
  if (age <= kStaleAfterSeconds) return std::nullopt;
  return age / kSecondsPerDay;
}

}  // namespace tevla
