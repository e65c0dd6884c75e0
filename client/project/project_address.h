// Where the tunnels of a project are published: "<name>--SLUG.DOMAIN", the "<name>" standing
// literally for the tunnel name. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tevla {

// With the build's public tunnel domain.
std::string project_address(std::string_view slug);

}  // namespace tevla
