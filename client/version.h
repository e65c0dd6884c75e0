// The program's own version and the platform it was built for.
#pragma once

#include <string_view>

namespace tevla {

inline constexpr std::string_view kVersion = "0.30.4";
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kReleasePlatformKey = "linux-x64";

}  // namespace tevla
