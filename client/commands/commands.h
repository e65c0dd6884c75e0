// One flow per subcommand, each in its own file, awaited once by the dispatch in main_async on
// the main strand. Each takes its record by value (the coroutine owns it) and returns success or
// the error for the "Error: " report; a flow that has already told the user ends the process
// itself with exit_process (client/process_exit.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/cli.h"
#include "common/error.h"

namespace tevla {

boost::asio::awaitable<Status> run_http_command(Commands::Http command);
boost::asio::awaitable<Status> run_ai_command(Commands::Ai command);
boost::asio::awaitable<Status> run_config_command(Commands::Config command);
boost::asio::awaitable<Status> run_update_command(Commands::Update command);
boost::asio::awaitable<Status> run_login_command(Commands::Login command);
boost::asio::awaitable<Status> run_project_command(Commands::Project command);

}  // namespace tevla
