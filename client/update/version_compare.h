// Release versions as three numbers, compared major first. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevla {

using ReleaseVersion = std::array<std::uint32_t, 3>;

// "major.minor.patch": exactly three parts, each an unsigned 32-bit decimal number (digits, at most
// one leading "+"). Anything else (a suffix, a "v", blanks, an empty part, overflow) is none.
std::optional<ReleaseVersion> parse_version(std::string_view text);

// Whether `candidate` reads as a version strictly greater than `current` (false when either
// does not read).
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace tevla
