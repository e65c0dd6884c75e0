#include "client/commands/commands.h"

#include "client/settings/tunnel_settings.h"

namespace tevla {

boost::asio::awaitable<Status> run_ai_command(Commands::Ai command) {
  auto options = co_await resolve_ai_options(std::move(command));
  if (!options.ok()) co_return std::move(options).error();
  Status ended = co_await run_tunnel(std::move(*options), tunnel_run_hooks());
  co_return ended;
}

}  // namespace tevla
