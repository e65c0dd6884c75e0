// Update advice: the command to run and whether it needs an elevated terminal, found by trying
// to create a probe file next to the running executable. Both functions block briefly on the
// file system and never fail (every error answers "no elevation needed").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tevla {

struct UpdateHint {
  std::string command;                        // always "tevla update"
  std::optional<std::string> elevation_note;  // set when needs_elevation() answered true
};

// True when creating a file in the running executable's folder is refused for lack of rights.
bool needs_elevation();
// The same probe for the executable at `executable` (a path; resolved to its canonical form).
bool needs_elevation_for(const std::filesystem::path& executable);

UpdateHint update_hint();

}  // namespace tevla
