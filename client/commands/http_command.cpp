/*
 * Resolves the settings of the http command, runs the tunnel and lets the request log finish.
 */
#include "client/commands/commands.h"

#include "client/export/export_writer.h"
#include "client/settings/tunnel_settings.h"

namespace tevla {

namespace {

boost::asio::awaitable<Status> run_http_tunnel(Commands::Http command) {
  auto options = co_await resolve_http_options(std::move(command));
  if (!options.ok()) co_return std::move(options).error();
  co_return co_await run_tunnel(std::move(*options), tunnel_run_hooks());
}

}  // namespace

boost::asio::awaitable<Status> run_http_command(Commands::Http command) {
  Status ended = co_await run_http_tunnel(std::move(command));
  // Comes after success and failure alike, since errors arrive as a Status; the detached writers
  // may still hold unwritten lines at this point.
  co_await wait_for_export_writers(kExportDrainLimit);
  co_return ended;
}

}  // namespace tevla
