// The service's web address that the sign-in's API paths are appended to: the build's
// TEVLA_WEB_BASE_URL, without a trailing slash. Thread-safe.
//
// It lives alone in its translation unit on purpose: a test program that defines this function
// itself links without this file's object, and so speaks to a fake service on a port of its own
// while running every other line of the real program.
#pragma once

#include <string>

namespace tevla::login {

std::string web_base_url();

}  // namespace tevla::login
