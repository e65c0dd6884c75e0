/*
 * Gives the shared configuration loader a callback that prints its warning for the user.
 */
#include "client/config_fallback.h"

#include "client/ui/message_lines.h"
#include "common/config/config_file.h"

namespace tevla {

Config load_config_or_default() {
  return load_config_or_default([](const std::string& warning) { print_warning(warning); });
}

}  // namespace tevla
