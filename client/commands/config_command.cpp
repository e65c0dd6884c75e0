/*
 * Unpacks the add-authtoken record, the one alternative handled here, and passes its token to the
 * synchronous flow.
 */
#include "client/commands/commands.h"

#include <variant>

#include "client/commands/config_add_authtoken.h"

namespace tevla {

boost::asio::awaitable<Status> run_config_command(Commands::Config command) {
  const auto& add = std::get<ConfigCommands::AddAuthtoken>(command.command);
  co_return run_config_add_authtoken(add.token);
}

}  // namespace tevla
