/*
 * Stores the key of an approved sign-in and tells the user how that went. save_key loads the
 * configuration, notes whether it already held a key and saves the new one; finish_sign_in turns
 * the result into messages and an exit status.
 */
#include "client/login/finish_sign_in.h"

#include <fmt/format.h>

#include "client/ui/key_preview.h"
#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "common/config/config_file.h"
#include "common/config/config_path.h"

namespace tevla::login {
namespace {

// Whether the file held a key before, once the new one is saved.
Result<bool> save_key(const std::string& api_key) {
  TEVLA_TRY(Config config, load_config_checked());
  // Taken before the save, because config is then passed to the call that sets the new key.
  const bool replaced = config.api_key.has_value();
  auto saved = set_api_key_and_save(config, api_key);
  if (!saved.ok()) return std::move(saved).error();
  return replaced;
}

}  // namespace

int finish_sign_in(const std::string& api_key, const std::optional<PollOrg>& organization) {
  const std::string path_label = config_path_label(config_path());
  auto saved = save_key(api_key);
  if (!saved.ok()) {
    print_error(fmt::format("Signed in, but the key could not be saved: {}", saved.error().chain_text()));
    print_hint("This is the only copy of the key. Save it with:");
    ui::write_stderr(fmt::format("    tevla config add-authtoken {}\n", api_key));
    return 1;
  }
  // The value is the replaced flag, not success: false means the key was saved where none had
  // been.
  if (saved.value()) print_hint(fmt::format("Replaced the API key in {}", path_label));
  if (organization) {
    print_success(fmt::format("Signed in to {} ({})", organization->name, organization->slug));
  } else {
    print_success("Signed in.");
  }
  print_hint(fmt::format("Key: {}…", ui::key_preview(api_key)));
  print_hint("Run tevla http 3000");
  return 0;
}

}  // namespace tevla::login
