/*
 * Resolves each setting on its own by taking the first source that is present. Only http_port and
 * parse_header_options can return an error; the other functions end in a default, or in a
 * generated token.
 */
#include "client/settings/run_settings.h"

#include <cstdlib>

#include "client/settings/ai_token.h"

namespace tevla {

Result<std::uint16_t> http_port(std::optional<std::uint16_t> port, const Config& config) {
  if (port) return *port;
  if (config.default_port) return *config.default_port;
  return Error("Port required. Use: tevla http 3000\n  Or set default_port in ~/.tevla/config.yaml",
               ErrorKind::InvalidInput);
}

std::uint16_t ai_port(std::optional<std::uint16_t> port, const Config& config) {
  // With no PORT and a default_port of 8080 this gives 8080; the built-in port applies only when
  // both are absent.
  return port.value_or(config.default_port.value_or(kDefaultAiPort));
}

ObserveSettings observe_settings(const ObserveOpts& observe, const Config& config) {
  ObserveSettings settings;
  // The flag can only switch the inspector off: it wins over inspect: true, while inspect: false
  // holds without the flag.
  settings.inspect = !observe.no_inspect && config.inspect.value_or(true);
  settings.inspect_port = observe.inspect_port.value_or(config.inspect_port.value_or(kDefaultInspectPort));
  settings.export_requested = observe.log_json || observe.log_file.has_value();
  return settings;
}

bool log_requests_setting(bool no_log, const Config& config) {
  return !no_log && config.log_requests.value_or(true);
}

bool auto_reconnect_setting(const Config& config) { return config.auto_reconnect.value_or(true); }

bool skip_update_check_from_env(bool flag) {
  return flag || std::getenv("TEVLA_SKIP_UPDATE_CHECK") != nullptr;
}

Result<std::vector<protocol::HeaderPair>> parse_header_options(const std::vector<std::string>& values) {
  std::vector<protocol::HeaderPair> headers;
  for (const auto& value : values) {
    // A bad value ends the loop and drops the pairs gathered so far, so callers get all the
    // headers or none. Repeated names are kept as separate pairs.
    TEVLA_TRY(auto pair, parse_header_option(value));
    headers.push_back(std::move(pair));
  }
  return headers;
}

// Presence decides, not content, so an empty flag still wins over the configuration. The second
// member tells the caller whether the token was generated and so needs no length check.
AiTokenSetting ai_token_setting(const std::optional<std::string>& flag, const Config& config) {
  if (flag) return {*flag, false};
  if (config.ai_token) return {*config.ai_token, false};
  return {generate_ai_token(), true};
}

}  // namespace tevla
