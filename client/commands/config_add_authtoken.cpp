#include "client/commands/config_add_authtoken.h"

#include <fmt/format.h>

#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "common/config/config_file.h"
#include "common/config/config_path.h"
#include "common/utf8.h"

namespace tevla {

namespace {

constexpr std::size_t kShownTokenCharacters = 8;

// The first characters of the token (characters, not bytes), as shown after saving.
std::string token_preview(std::string_view token) {
  std::u32string characters = utf8::decode(token);
  std::string shown;
  for (std::size_t i = 0; i < characters.size() && i < kShownTokenCharacters; ++i) shown += utf8::encode(characters[i]);
  return shown;
}

Status save_token(std::string_view token) {
  TEVLA_TRY(Config config, load_config_checked());
  return set_api_key_and_save(config, std::string(token));
}

}  // namespace

Status run_config_add_authtoken(std::string_view token) {
  Status saved = save_token(token);
  if (!saved.ok()) {
    print_error(fmt::format("Failed to save API token: {}", saved.error().chain_text()));
    print_hint("You can still use --api-key or set TEVLA_API_KEY");
    return {};
  }
  print_success("API token saved");
  print_hint(fmt::format("Configuration file: {}", config_path_label(config_path())));
  print_hint(fmt::format("Token: {}…", token_preview(token)));
  ui::write_stderr("\n");
  print_hint("You can now use tevla without the --api-key flag:");
  print_hint("  tevla http 3000");
  return {};
}

}  // namespace tevla
