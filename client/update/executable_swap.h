// The files of an update beside the running executable: the downloaded program written under a
// temporary name, then swapped in with the old one kept as ".tevla-old". Blocking file-system
// calls, each brief; no state is kept between calls.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tevla {

struct InstallPaths {
  std::filesystem::path executable;  // canonical
  std::filesystem::path temporary;   // ".tevla-update-{pid}-{ns}" in the same folder
  std::filesystem::path old;         // ".tevla-old" in the same folder
};

// The paths for the running program (/proc/self/exe resolved to its canonical path). The error is
// the operating system's, or "Cannot determine binary directory".
Result<InstallPaths> running_install_paths();
// The same for the program at `executable`.
Result<InstallPaths> install_paths_for(const std::filesystem::path& executable);

// Creates `path` new (never through an existing name or link), writes `bytes`, flushes them to disk
// and makes the file executable (0755). On failure what was created is removed and the error keeps
// the operating system's kind (PermissionDenied, ...).
Status write_new_executable(const std::filesystem::path& path, std::string_view bytes);

// Removes a stale `old` (unless it is the executable itself), renames the executable to `old` and
// the temporary file to the executable.
// When the last rename fails the executable is renamed back; on any failure the temporary file is
// removed. The error is the failed rename's.
Status swap_executable(const InstallPaths& paths);

}  // namespace tevla
