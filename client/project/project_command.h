// `tevla project [SLUG]`: makes SLUG (checked against the account's listing when the relay can
// be reached) or the project picked from the listing the one new tunnels open in, stored in the
// configuration file. Runs inside the main coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/error.h"

namespace tevla {

// The exit status (0 stored; 1 after an error line), or the missing-API-key error for the
// dispatch to report. `slug` is already normalised and checked by the command line.
boost::asio::awaitable<Result<int>> project_command(std::optional<std::string> slug, std::string server,
                                                    std::optional<std::string> api_key_flag);

}  // namespace tevla
