/*
 * Reports self-update as unavailable with a fixed error; self_update awaits that result and passes
 * the error on as a status.
 */
#include "client/update/self_update.h"

namespace tevla {

boost::asio::awaitable<Result<UpdateOutcome>> self_update_outcome() {
  co_return Error("self-update is not available in this build");
}

boost::asio::awaitable<Status> self_update() {
  auto outcome = co_await self_update_outcome();
  if (!outcome.ok()) co_return std::move(outcome).error();
  co_return ok_status();
}

}  // namespace tevla
