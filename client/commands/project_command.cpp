/*
 * Runs the project flow and separates its two kinds of failure: an error is returned for
 * reporting, while a nonzero status ends the process directly.
 */
#include "client/commands/commands.h"

#include "client/process_exit.h"
#include "client/project/project_command.h"

namespace tevla {

boost::asio::awaitable<Status> run_project_command(Commands::Project command) {
  auto status = co_await project_command(std::move(command.slug), std::move(command.server),
                                         std::move(command.api_key));
  if (!status.ok()) co_return std::move(status).error();
  if (*status != 0) exit_process(*status);
  co_return ok_status();
}

}  // namespace tevla
