#include "client/update/pointer_staleness.h"

#include <date/date.h>

#include <sstream>
#include <string>

namespace tevla {

namespace {

constexpr std::int64_t kStaleAfterSeconds = 7862399;  // 91 days minus one second
constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  // date::parse knows "+hh:mm" but not "Z", nor the lower-case and blank forms RFC 3339 allows.
  if (text.size() < 20) return std::nullopt;
  std::string normal(text);
  if (normal[10] == 't' || normal[10] == ' ') normal[10] = 'T';
  if (normal.back() == 'Z' || normal.back() == 'z') normal.replace(normal.size() - 1, 1, "+00:00");
  if (normal[4] != '-' || normal[7] != '-' || normal[10] != 'T') return std::nullopt;
  std::istringstream in(normal);
  date::sys_time<std::chrono::nanoseconds> at;
  in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", at);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(at);
}

std::optional<std::int64_t> stale_pointer_days(std::string_view updated_at, std::chrono::system_clock::time_point now) {
  const auto published = parse_rfc3339(updated_at);
  if (!published) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *published).count();
  if (age <= kStaleAfterSeconds) return std::nullopt;
  return age / kSecondsPerDay;
}

}  // namespace tevla
