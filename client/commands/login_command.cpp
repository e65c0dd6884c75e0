#include "client/commands/commands.h"

namespace tevla {

boost::asio::awaitable<Status> run_login_command(Commands::Login) {
  co_return Error("the `login` command is not built yet");
}

}  // namespace tevla
