/*
 * Finds the key by trying one source after another. resolve_api_key asks api_key_from_env, which
 * reads the variable and leaves the choice between flag and variable to api_key_from; the
 * configuration and the error text come in only when that yields nothing.
 */
#include "client/settings/api_key.h"

#include <fmt/format.h>

#include <cstdlib>

#include "common/utf8.h"

namespace tevla {

std::optional<std::string> api_key_from(const std::optional<std::string>& flag, const char* env_value) {
  if (flag) return flag;
  // The null test must come first. A value that is not valid UTF-8 counts as unset, so the
  // configuration's key is tried next.
  if (env_value != nullptr && utf8::is_valid(env_value)) return std::string(env_value);
  return std::nullopt;
}

std::optional<std::string> api_key_from_env(const std::optional<std::string>& flag) {
  return api_key_from(flag, std::getenv("TEVLA_API_KEY"));
}

std::string api_key_required_text(ApiKeyCommand command) {
  // This example serves Http and any command without a line of its own below.
  std::string_view example = "tevla http 3000";
  if (command == ApiKeyCommand::Ai) example = "tevla ai 11434";
  if (command == ApiKeyCommand::Project) example = "tevla project";
  return fmt::format(
      "API key required. Use one of:\n"
      "  1. CLI flag: {} --api-key YOUR_KEY\n"
      "  2. Environment: set TEVLA_API_KEY=YOUR_KEY\n"
      "  3. Config file: tevla config add-authtoken YOUR_KEY",
      example);
}

Result<std::string> resolve_api_key(const std::optional<std::string>& flag,
                                    const std::optional<std::string>& config_api_key, ApiKeyCommand command) {
  if (auto key = api_key_from_env(flag)) return std::move(*key);
  if (config_api_key) return *config_api_key;
  return Error(api_key_required_text(command), ErrorKind::InvalidInput);
}

}  // namespace tevla
