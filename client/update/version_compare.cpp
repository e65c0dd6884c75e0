/*
 * Reads dotted version texts into arrays of three numbers and orders two of them with the array's
 * own comparison, so 0.10.0 beats 0.9.9, which a comparison of the texts would get wrong.
 */
#include "client/update/version_compare.h"

#include <charconv>

namespace tevla {

namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars takes no sign and no blanks, and reports overflow.
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ReleaseVersion> parse_version(std::string_view text) {
  ReleaseVersion version{};
  for (std::size_t i = 0; i < version.size(); ++i) {
    const auto dot = text.find('.');
    const bool last = i + 1 == version.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    version[i] = *part;
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return version;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  return a && b && *a > *b;
}

}  // namespace tevla
