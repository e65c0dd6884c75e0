// libcurl's process-wide start-up (curl_global_init), done once on first use, from any thread.
// The library is never shut down: requests may still be ending on their threads at exit.
#pragma once

#include "common/error.h"

namespace tevla::net {

// True once libcurl is started; the same error on every call when it could not be.
Result<bool> curl_ready();

}  // namespace tevla::net
