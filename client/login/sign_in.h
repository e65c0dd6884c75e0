// `tevla login`: signs this machine in through the browser with a device code and stores the
// account's API key in the configuration file. It asks the service for a code, shows it with the
// approval address, opens the browser when that makes sense, then polls until the sign-in is
// approved, denied or expired, or the user presses Ctrl+C (seen in the waits between polls).
// Runs on the caller's strand (the main coroutine); prints every message itself on standard
// error. The shutdown listener it starts runs on the program's worker pool.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tevla::login {

// The exit status: 0 when the key was saved, 1 on every failure, 130 when cancelled.
boost::asio::awaitable<int> sign_in(bool no_browser);

}  // namespace tevla::login
