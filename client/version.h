// The program's own version and the platform it was built for.
#pragma once

#include <string_view>

namespace tevla {

inline constexpr std::string_view kVersion = "0.30.4";
// The names come from the compiler's target, so a build for another processor cannot describe
// itself (or ask for releases) as an x86-64 one.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kReleasePlatformKey = "linux-x64";
#else
#error "tevla is built for Linux on x86-64 only: name this target's platform here"
#endif

}  // namespace tevla
