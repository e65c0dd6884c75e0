#include "client/commands/commands.h"

namespace tevla {

boost::asio::awaitable<Status> run_http_command(Commands::Http) {
  co_return Error("the `http` command is not built yet");
}

}  // namespace tevla
