#include "client/update/self_update.h"

namespace tevla {

boost::asio::awaitable<Status> self_update() { co_return Error("self-update is not available in this build"); }

}  // namespace tevla
