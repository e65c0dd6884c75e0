#include "client/commands/commands.h"

namespace tevla {

boost::asio::awaitable<Status> run_config_command(Commands::Config) {
  co_return Error("the `config add-authtoken` command is not built yet");
}

}  // namespace tevla
