// Replacing the running executable with the newest signed release of the "stable" channel from
// the build's release host (TEVLA_DOWNLOADS_BASE_URL), trusting only the build's release keys.
// Reports each step on standard error. Runs on the caller's task, one request at a time, and owns
// everything it uses; it is not interrupted by the shutdown signal and never ends the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace tevla {

enum class UpdateOutcome { Installed, AlreadyUpToDate };

// The whole procedure: the four release documents verified, the download checked against its
// SHA-256, written beside the executable, run once with --version, then swapped in (the previous
// one stays as ".tevla-old"). The error's message is the text the callers print.
boost::asio::awaitable<Result<UpdateOutcome>> self_update_outcome();

// The same, for callers that need not tell an installed update from "Already up to date".
boost::asio::awaitable<Status> self_update();

}  // namespace tevla
