/*
 * Saves the token through a checked load of the configuration and prints the outcome as a few
 * message lines.
 */
#include "client/commands/config_add_authtoken.h"

#include <fmt/format.h>

#include "client/ui/key_preview.h"
#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "common/config/config_file.h"
#include "common/config/config_path.h"

namespace tevla {

namespace {

Status save_token(std::string_view token) {
  // A load error returns from here, before anything is written, so an unreadable configuration is
  // not replaced by a nearly empty one.
  TEVLA_TRY(Config config, load_config_checked());
  return set_api_key_and_save(config, std::string(token));
}

}  // namespace

Status run_config_add_authtoken(std::string_view token) {
  Status saved = save_token(token);
  if (!saved.ok()) {
    print_error(fmt::format("Failed to save API token: {}", saved.error().chain_text()));
    print_hint("You can still use --api-key or set TEVLA_API_KEY");
    // Success is returned because the failure has just been printed; returning the error would
    // report it twice.
    return {};
  }
  print_success("API token saved");
  print_hint(fmt::format("Configuration file: {}", config_path_label(config_path())));
  print_hint(fmt::format("Token: {}…", ui::key_preview(token)));
  ui::write_stderr("\n");
  print_hint("You can now use tevla without the --api-key flag:");
  print_hint("  tevla http 3000");
  return {};
}

}  // namespace tevla
