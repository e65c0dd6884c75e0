// The `config add-authtoken` flow: stores the API key in the configuration file and tells the
// user how it went. A file that exists but does not load is left as it is and reported as a
// failed save. The flow always succeeds (exit status 0), whether or not the key was saved.
// Main thread; prints on standard error.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tevla {

Status run_config_add_authtoken(std::string_view token);

}  // namespace tevla
