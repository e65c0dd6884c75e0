// Settings that combine a command-line value with the configuration file's value. Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "common/basic_auth_creds.h"
#include "common/error.h"
#include "common/protocol/records.h"

namespace tevla {

// The Basic-auth credentials of a run: the flag's (already checked by the command line), else
// the configuration's `basic_auth`, else none. The configuration's value is checked even when the
// flag is given: a broken one fails with a two-line message naming the file and an example.
Result<std::optional<BasicAuthCreds>> resolve_basic_auth(const std::optional<BasicAuthCreds>& flag,
                                                         const std::optional<std::string>& config_text);

// How the tunnel name is asked for: Claim the flag's name, else Prefer the configuration's
// `default_subdomain` as written (not checked here: the relay judges it), else Assign.
protocol::SubdomainIntent choose_subdomain_intent(const std::optional<std::string>& flag_name,
                                                  const std::optional<std::string>& config_name);

}  // namespace tevla
