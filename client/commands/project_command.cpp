#include "client/commands/commands.h"

namespace tevla {

boost::asio::awaitable<Status> run_project_command(Commands::Project) {
  co_return Error("the `project` command is not built yet");
}

}  // namespace tevla
