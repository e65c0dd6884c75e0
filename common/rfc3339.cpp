/*
 * Splits a nanosecond UTC time into a calendar date and a time of day, prints both with fixed
 * widths, then appends the shortest fraction of whole thousands groups that loses nothing.
 */
#include "common/rfc3339.h"

#include <fmt/format.h>

namespace tevla {

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 ns falls on
  // 1969-12-31 at 23:59:59.999999999.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(time - day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = static_cast<std::uint64_t>(clock.subseconds().count());  // 0..999,999,999
  // The coarsest unit is tried first: 120,000,000 ns gives ".120", 1,500 ns gives ".000001500".
  // Zero also divides evenly, hence the inner test that leaves the fraction out.
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  text += "+00:00";
  return text;
}

}  // namespace tevla
