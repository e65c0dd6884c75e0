// Where the configuration file lives: `config.yaml` in the folder `.tevla` of the user's home
// ($HOME, else the passwd entry). Computing the path creates the folder when it is missing (never
// the file). Thread-safe; the folder creation is idempotent.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tevla {

// The file's path; "Home directory not found" (NotFound) without a home, or the error of
// creating the folder.
Result<std::filesystem::path> config_path();

// The path as shown to the user, or the same error.
Result<std::string> display_config_path(const Result<std::filesystem::path>& path);

// The path as shown to the user, or "~/.tevla/config.yaml" when it could not be determined.
std::string config_path_label(const Result<std::filesystem::path>& path);

}  // namespace tevla
