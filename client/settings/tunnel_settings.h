// The settings of one `http` or `ai` run resolved into the TunnelOptions record that run_tunnel
// takes, in a fixed order: configuration, port, observe switches, tunnel name, request lines
// and reconnection, API key, then the kind's own settings (headers, allow-list and Basic
// credentials; or the bearer token), whether standard input is a terminal, the project, and
// last the update-check switch. Runs inside the main coroutine; the project choice may list
// projects over the relay and ask the user (the read is awaited, see client/project).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/cli.h"
#include "client/tunnel/options.h"
#include "client/tunnel/run_loop.h"
#include "common/error.h"

namespace tevla {

// A returned error is for the "Error: " report (status 1). A refused project listing ends the
// process with status 1 after its line.
boost::asio::awaitable<Result<TunnelOptions>> resolve_http_options(Commands::Http args);

// As above; a given token shorter than 16 characters prints its error line and ends the
// process with status 1.
boost::asio::awaitable<Result<TunnelOptions>> resolve_ai_options(Commands::Ai args);

// The run loop's hooks for `http` and `ai`: the project re-pick lists over the run's server with
// its API key, asks when there are several projects, and remembers the choice.
TunnelRunHooks tunnel_run_hooks();

}  // namespace tevla
