// Replacing the running executable with the newest signed release. Runs on the caller's strand
// and owns everything it uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace tevla {

// This build cannot replace itself: always the error "self-update is not available in this build".
boost::asio::awaitable<Status> self_update();

}  // namespace tevla
