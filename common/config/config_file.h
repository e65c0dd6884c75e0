// Reading and writing the configuration file as a whole, and the small operations the command
// flows build on them. Main thread only; no lock is taken on the file (the last whole-file
// write of two processes wins).
//
// Safety of the user's file: writes go to a temporary file in the same folder (mode 0600, the
// file holds the API key) that is renamed over the file, so a failed write leaves the old file
// whole; and a file that exists but does not load is never replaced (`save_config` checks it
// again). This module prints nothing: `load_config_or_default` hands its warning to the caller
// (client/config_fallback.h prints it as a warning line).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/config/config.h"
#include "common/error.h"

namespace tevla {

// Every key absent when the file does not exist (or cannot be examined); a read error, text that
// is not UTF-8, or a parse error (InvalidData, the YAML reader's message) otherwise.
Result<Config> load_config_from(const std::filesystem::path& path);

// load_config_from(config_path()).
Result<Config> load_config();

// The loading entry point of flows that may write the file afterwards: load_config() unchanged.
Result<Config> load_config_checked();

// load_config_checked(), or on error `warn("Could not load config: " + message)` and a record
// with every key absent. The fallback is for reading only: never save it.
Config load_config_or_default(const std::function<void(const std::string&)>& warn);

// Writes `config` to config_path() in key order. Refuses (and writes nothing) when the file
// there exists but does not load.
Status save_config(const Config& config);

// Sets `api_key` in the caller's record (one that was loaded successfully) and saves it.
Status set_api_key_and_save(Config& config, std::string api_key);

// Loads the file strictly, sets `project` (or removes it when none is given), saves it; a load
// error is returned and nothing is written.
Status save_project_choice(const std::optional<std::string>& project);

}  // namespace tevla
