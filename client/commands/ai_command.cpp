#include "client/commands/commands.h"

namespace tevla {

boost::asio::awaitable<Status> run_ai_command(Commands::Ai) {
  co_return Error("the `ai` command is not built yet");
}

}  // namespace tevla
