/*
 * Decides between a command-line value and the configuration's value, with the flag winning in
 * both functions. Only the credentials can fail here, because the configured text has to be
 * parsed.
 */
#include "common/config/config_settings.h"

#include <fmt/format.h>

#include "common/validate.h"

namespace tevla {

Result<std::optional<BasicAuthCreds>> resolve_basic_auth(const std::optional<BasicAuthCreds>& flag,
                                                         const std::optional<std::string>& config_text) {
  std::optional<BasicAuthCreds> from_config;
  // Parsed before the flag is looked at, so a malformed configured value is an error in every run.
  if (config_text) {
    auto parsed = parse_basic_auth(*config_text);
    if (!parsed.ok()) {
      return Error(fmt::format("invalid basic_auth in ~/.tevla/config.yaml: {}\n"
                               "  Expected USER:PASS, for example: basic_auth: \"demo:blanket58\"",
                               parsed.error().message()),
                   ErrorKind::InvalidInput);
    }
    from_config = std::move(parsed).value();
  }
  if (flag) return flag;
  return from_config;
}

protocol::SubdomainIntent choose_subdomain_intent(const std::optional<std::string>& flag_name,
                                                  const std::optional<std::string>& config_name) {
  if (flag_name) return protocol::SubdomainIntent::claim(*flag_name);
  // The source of the name sets the kind of intent: a flag "demo" claims it, while a configured
  // "demo" is only preferred.
  if (config_name) return protocol::SubdomainIntent::prefer(*config_name);
  return protocol::SubdomainIntent::assign();
}

}  // namespace tevla
