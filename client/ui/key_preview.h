// How a stored key or token is shown after saving: its first 8 characters (characters, not
// bytes; a shorter text whole), the caller adds the ellipsis. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tevla::ui {

std::string key_preview(std::string_view key);

}  // namespace tevla::ui
