/*
 * Resolves the settings of the ai command, runs the tunnel and lets the request log finish.
 */
#include "client/commands/commands.h"

#include "client/export/export_writer.h"
#include "client/settings/tunnel_settings.h"

namespace tevla {

namespace {

boost::asio::awaitable<Status> run_ai_tunnel(Commands::Ai command) {
  auto options = co_await resolve_ai_options(std::move(command));
  if (!options.ok()) co_return std::move(options).error();
  co_return co_await run_tunnel(std::move(*options), tunnel_run_hooks());
}

}  // namespace

boost::asio::awaitable<Status> run_ai_command(Commands::Ai command) {
  Status ended = co_await run_ai_tunnel(std::move(command));
  // Reached after a failure too, because errors come back as a Status; the writers are detached
  // threads that nothing else waits for.
  co_await wait_for_export_writers(kExportDrainLimit);
  co_return ended;
}

}  // namespace tevla
