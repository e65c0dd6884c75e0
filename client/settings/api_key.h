// Where the account's API key comes from, shared by `http`, `ai` and `project`: the --api-key
// flag, then the TEVLA_API_KEY environment variable (an empty value counts), then the
// configuration's `api_key`. Reads the environment; otherwise pure. Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tevla {

// The command whose "API key required" text names it in the first numbered line.
enum class ApiKeyCommand { Http, Ai, Project };

// The flag's value when given (empty included); else TEVLA_API_KEY when it is set and valid
// UTF-8 (empty included); else nothing.
std::optional<std::string> api_key_from_env(const std::optional<std::string>& flag);

// The same rule over an explicit environment value, for callers that already hold it.
std::optional<std::string> api_key_from(const std::optional<std::string>& flag,
                                        const char* env_value);

// The three-way rule: api_key_from_env, else `config_api_key`, else the command's
// "API key required. Use one of: ..." error.
Result<std::string> resolve_api_key(const std::optional<std::string>& flag,
                                    const std::optional<std::string>& config_api_key, ApiKeyCommand command);

// The "API key required" text for `command` (four lines).
std::string api_key_required_text(ApiKeyCommand command);

}  // namespace tevla
