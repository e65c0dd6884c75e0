// Which project a tunnel run opens in: the --project flag, the configuration's `project`, the
// only project of the account, the user's pick, or the relay's default; and remembering an
// automatic or picked choice in the configuration file. Runs inside the main coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "client/tunnel/options.h"

namespace tevla {

struct ProjectChoice {
  std::optional<std::string> slug;  // absent exactly when the source is Default
  ProjectSource source = ProjectSource::Default;

  bool operator==(const ProjectChoice&) const = default;
};

// The flag with Flag when given, else the configuration's value with Config, else nothing.
std::optional<ProjectChoice> project_from_flag_or_config(const std::optional<std::string>& flag,
                                                         const std::optional<std::string>& config);

// Flag or configuration without listing; Default without listing when not interactive;
// otherwise the listing decides (one project: OnlyOne; several: the picker). A refused listing
// prints its error line and ends the process with status 1. OnlyOne and Picked are remembered.
boost::asio::awaitable<ProjectChoice> choose_project(std::optional<std::string> flag_project,
                                                     std::optional<std::string> config_project,
                                                     std::string server, std::string api_key,
                                                     bool interactive);

// The run loop's second chance after the relay called the chosen project unavailable: one listed
// project is taken (OnlyOne), several go to the picker (Picked); the choice is remembered. No
// project, a refused or unavailable listing, or no pick: nothing (nothing is printed here then).
boost::asio::awaitable<std::optional<ProjectChoice>> repick_project(std::string server, std::string api_key);

// Stores the slug of an OnlyOne or Picked choice as the configuration's project; a failure only
// prints a hint line (the run goes on).
void remember_project(const ProjectChoice& choice);

}  // namespace tevla
