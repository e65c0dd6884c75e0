/*
 * Builds the address shown for a project; fmt leaves "<name>" as it is.
 */
#include "client/project/project_address.h"

#include <fmt/format.h>

#include "tevla/build_settings.h"

namespace tevla {

std::string project_address(std::string_view slug) {
  return fmt::format("<name>--{}.{}", slug, build::kPublicTunnelDomain);
}

}  // namespace tevla
