// Replacing a configuration file the user keeps as a whole: the new text goes to a temporary file
// in the same folder (mode 0600) that is renamed over the file, so a failed write leaves the old
// file whole; a file reached through a symbolic link is replaced where the link points, so the
// link stays. No lock is taken (the last whole-file write of two processes wins).
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tevla {

// The file a write to `path` replaces: the link's target when `path` is a symbolic link (a link
// to a file not there yet names the file to make), else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path);

// Writes `text` to a new file beside `path` and renames it over `path` (not resolving links:
// pass write_target's answer); on any failure the temporary file is removed and `path` is as it
// was.
Status replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tevla
