// The end of an approved sign-in: the key goes into the configuration file (every other key
// kept), or, when the file cannot be loaded or saved, the user is shown the whole key and the
// command that saves it. A file that does not load is never written. Main thread; prints on
// standard error.
#pragma once

#include <optional>
#include <string>

#include "client/login/device_messages.h"

namespace tevla::login {

// 0 when the key was saved, 1 otherwise.
int finish_sign_in(const std::string& api_key, const std::optional<PollOrg>& organization);

}  // namespace tevla::login
