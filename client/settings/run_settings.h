// The single settings of an `http` or `ai` run, each resolved from the command line, the
// environment, the configuration file and the built-in default in that order. Pure functions
// over their inputs, apart from the two that read the environment (named so). Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/cli.h"
#include "client/settings/header_option.h"
#include "common/config/config.h"
#include "common/error.h"

namespace tevla {

inline constexpr std::uint16_t kDefaultAiPort = 11434;
inline constexpr std::uint16_t kDefaultInspectPort = 4040;

// PORT, else `default_port`, else the two-line "Port required" error.
Result<std::uint16_t> http_port(std::optional<std::uint16_t> port, const Config& config);
// PORT, else `default_port`, else 11434.
std::uint16_t ai_port(std::optional<std::uint16_t> port, const Config& config);

// Whether the inspector is on, and the first port it tries.
struct ObserveSettings {
  bool inspect = true;
  std::uint16_t inspect_port = kDefaultInspectPort;
  // The request log wants captured exchanges (--log-json or --log-file).
  bool export_requested = false;

  bool operator==(const ObserveSettings&) const = default;
};
ObserveSettings observe_settings(const ObserveOpts& observe, const Config& config);

// False with --no-log; else `log_requests`; else true.
bool log_requests_setting(bool no_log, const Config& config);
// `auto_reconnect`, else true.
bool auto_reconnect_setting(const Config& config);

// The flag, or TEVLA_SKIP_UPDATE_CHECK present in the environment with any value at all.
bool skip_update_check_from_env(bool flag);

// Every --header value through parse_header_option, in order; the first failure is the result.
Result<std::vector<protocol::HeaderPair>> parse_header_options(const std::vector<std::string>& values);

// The bearer token of an `ai` run: --token, else `ai_token`, else a generated one.
struct AiTokenSetting {
  std::string token;
  bool generated = false;
};
AiTokenSetting ai_token_setting(const std::optional<std::string>& flag, const Config& config);

}  // namespace tevla
