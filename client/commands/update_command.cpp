#include <fmt/format.h>

#include "client/commands/commands.h"
#include "client/process_exit.h"
#include "client/ui/message_lines.h"
#include "client/update/self_update.h"
#include "client/version.h"

namespace tevla {

boost::asio::awaitable<Status> run_update_command(Commands::Update) {
  print_step(fmt::format("tevla v{}", kVersion));
  Status updated = co_await self_update();
  if (!updated.ok()) {
    // Only the error's own message: its causes are for the diagnostic log.
    print_error(fmt::format("Update failed: {}", updated.error().message()));
    exit_process(1);
  }
  co_return ok_status();
}

}  // namespace tevla
