// The name the sign-in gives the service for this machine: what `hostname` prints, trimmed, at
// most 100 characters; "tevla CLI" when it prints nothing, fails or cannot run. Runs the command
// and waits for it on the calling thread (it answers at once). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tevla::login {

// The name from `hostname`'s exit status and standard output (a pure rule, for tests).
std::string machine_name_from(bool exited_zero, std::string_view output);

std::string machine_name();

}  // namespace tevla::login
