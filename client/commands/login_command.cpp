/*
 * Runs the sign-in, ends the process with any nonzero status and otherwise returns success.
 */
#include "client/commands/commands.h"
#include "client/login/sign_in.h"
#include "client/process_exit.h"

namespace tevla {

boost::asio::awaitable<Status> run_login_command(Commands::Login command) {
  const int status = co_await login::sign_in(command.no_browser);
  if (status != 0) exit_process(status);
  co_return ok_status();
}

}  // namespace tevla
