// Opening the approval address in the user's browser, when there is one to open it in.
// Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tevla::login {

// An environment variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> env_lookup(std::string_view name);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// False with `no_browser`, in an SSH session (SSH_CONNECTION or SSH_TTY not empty), and on
// "linux" without a display (DISPLAY and WAYLAND_DISPLAY empty or unset); true otherwise.
bool may_open_browser(bool no_browser, const EnvLookup& lookup, std::string_view os_name);

// Hands an http:// or https:// URL (any other is refused) to the system's URL handler
// (`xdg-open URL`, found on PATH) in a new process with its standard streams on /dev/null,
// not waited for. True when that process started.
bool open_browser(std::string_view url);

}  // namespace tevla::login
