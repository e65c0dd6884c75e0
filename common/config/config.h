// `Config`: the record behind ~/.tevla/config.yaml. Every key is optional (absent when the file
// does not give it); the record keeps nothing else, so keys it does not know and comments are
// dropped by the next write. `kConfigKeys` is the one list of keys, in the order they are written.
// A plain value type: copyable, no threads involved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tevla {

struct Config {
  std::optional<std::string> api_key{};
  std::optional<std::string> server{};
  std::optional<std::string> region{};
  std::optional<std::string> default_subdomain{};
  std::optional<std::uint16_t> default_port{};
  std::optional<bool> log_requests{};
  std::optional<bool> auto_reconnect{};
  std::optional<std::string> basic_auth{};
  std::optional<std::string> ai_token{};
  std::optional<bool> inspect{};
  std::optional<std::uint16_t> inspect_port{};
  std::optional<std::string> project{};

  bool operator==(const Config&) const = default;
};

// One key of the file and the member it fills.
struct ConfigKey {
  using TextField = std::optional<std::string> Config::*;
  using PortField = std::optional<std::uint16_t> Config::*;
  using FlagField = std::optional<bool> Config::*;

  std::string_view name;
  std::variant<TextField, PortField, FlagField> field;
};

inline const std::array<ConfigKey, 12> kConfigKeys = {{
    {"api_key", &Config::api_key},
    {"server", &Config::server},
    {"region", &Config::region},
    {"default_subdomain", &Config::default_subdomain},
    {"default_port", &Config::default_port},
    {"log_requests", &Config::log_requests},
    {"auto_reconnect", &Config::auto_reconnect},
    {"basic_auth", &Config::basic_auth},
    {"ai_token", &Config::ai_token},
    {"inspect", &Config::inspect},
    {"inspect_port", &Config::inspect_port},
    {"project", &Config::project},
}};

}  // namespace tevla
