/*
 * format_rfc3339_utc is compared with literal strings: the fraction is left out or printed with 3,
 * 6 or 9 digits, and the offset reads +00:00. A leap day and instants around 1970 go through the
 * same function.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tevla {
namespace {

using namespace std::chrono;

TEST(Rfc3339, FractionUsesTheFewestDigitGroupsThatShowIt) {
  const sys_days day = year{2026} / December / 15;
  const auto at = [&](nanoseconds since_midnight) { return sys_time<nanoseconds>(day) + since_midnight; };
  struct Case {
    nanoseconds since_midnight;
    const char* text;
  };
  // 120'500 microseconds are 120.5 ms, which three digits cannot show, so six are printed:
  // .120500.
  const Case cases[] = {
      {0ns, "2026-12-15T00:00:00+00:00"},
      {hours(13) + minutes(5) + seconds(9), "2026-12-15T13:05:09+00:00"},
      {milliseconds(120), "2026-12-15T00:00:00.120+00:00"},
      {microseconds(1), "2026-12-15T00:00:00.000001+00:00"},
      {microseconds(120'500), "2026-12-15T00:00:00.120500+00:00"},
      {1ns, "2026-12-15T00:00:00.000000001+00:00"},
      {hours(23) + minutes(59) + seconds(59) + 999'999'999ns, "2026-12-15T23:59:59.999999999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_utc(at(c.since_midnight)), c.text);
}

TEST(Rfc3339, DatesAcrossLeapDaysAndBeforeTheEpoch) {
  EXPECT_EQ(format_rfc3339_utc(sys_time<nanoseconds>(sys_days(year{2024} / February / 29))),
            "2024-02-29T00:00:00+00:00");
  // One nanosecond before the epoch has to round down to the previous day; rounding toward zero
  // would give 1970.
  EXPECT_EQ(format_rfc3339_utc(sys_time<nanoseconds>(-1ns)), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(format_rfc3339_utc(sys_time<nanoseconds>(0ns)), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace tevla
