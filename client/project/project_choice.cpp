/*
 * Settles the project in order of precedence: flag, configuration, then the account's listing.
 * choose_project and repick_project share choice_from_listed for the listing and remember_project
 * for saving, but differ on failure: the first ends the process on a refusal and otherwise falls
 * back to the default, the second returns nothing.
 */
#include "client/project/project_choice.h"

#include <fmt/format.h>

#include "client/process_exit.h"
#include "client/project/list_projects.h"
#include "client/project/project_picker.h"
#include "client/ui/message_lines.h"
#include "common/config/config_file.h"
#include "common/log.h"

namespace tevla {

namespace asio = boost::asio;

std::optional<ProjectChoice> project_from_flag_or_config(const std::optional<std::string>& flag,
                                                         const std::optional<std::string>& config) {
  // Presence alone decides: an empty flag value still wins over the configuration.
  if (flag) return ProjectChoice{*flag, ProjectSource::Flag};
  if (config) return ProjectChoice{*config, ProjectSource::Config};
  return std::nullopt;
}

namespace {

// One project is taken without a question, several go to the picker; none, or no pick, is nothing.
asio::awaitable<std::optional<ProjectChoice>> choice_from_listed(const ListedProjects& listed) {
  // The reference stays valid across the co_await below because both callers hold the listing in
  // their own frame while they await this.
  const auto& projects = listed.projects;
  if (projects.size() == 1) co_return ProjectChoice{projects.front().slug, ProjectSource::OnlyOne};
  if (projects.empty()) co_return std::nullopt;
  const auto position = co_await pick_project(projects, listed.default_slug);
  // The bounds check keeps a position outside the list from being used as an index.
  if (!position || *position >= projects.size()) co_return std::nullopt;
  co_return ProjectChoice{projects[*position].slug, ProjectSource::Picked};
}

}  // namespace

asio::awaitable<ProjectChoice> choose_project(std::optional<std::string> flag_project,
                                              std::optional<std::string> config_project, std::string server,
                                              std::string api_key, bool interactive) {
  if (auto given = project_from_flag_or_config(flag_project, config_project)) co_return *given;
  if (!interactive) co_return ProjectChoice{};

  const ProjectListing listing = co_await list_projects_with_timeout(std::move(server), std::move(api_key));
  if (const auto* refused = std::get_if<RefusedListing>(&listing)) {
    print_error(auth_failure_text(refused->reason));
    // Does not return, so a refusal never reaches the fallback below.
    exit_process(1);
  }
  // Stays Default, without a slug, when the listing is unavailable, empty or left without a pick.
  ProjectChoice choice;
  if (const auto* listed = std::get_if<ListedProjects>(&listing)) {
    std::optional<ProjectChoice> picked = co_await choice_from_listed(*listed);
    if (picked) choice = std::move(*picked);
  } else {
    log::debug("tevla", "project listing unavailable, using the default");
  }
  // Safe to call for Default too, since remember_project ignores it.
  remember_project(choice);
  co_return choice;
}

asio::awaitable<std::optional<ProjectChoice>> repick_project(std::string server, std::string api_key) {
  const ProjectListing listing = co_await list_projects_with_timeout(std::move(server), std::move(api_key));
  const auto* listed = std::get_if<ListedProjects>(&listing);
  // Refused and unavailable are treated alike here, unlike in choose_project.
  if (listed == nullptr) co_return std::nullopt;
  std::optional<ProjectChoice> choice = co_await choice_from_listed(*listed);
  if (choice) remember_project(*choice);
  co_return choice;
}

void remember_project(const ProjectChoice& choice) {
  // Flag and Config return here, so a --project given for one run does not overwrite the saved
  // project.
  if (choice.source != ProjectSource::OnlyOne && choice.source != ProjectSource::Picked) return;
  if (auto saved = save_project_choice(choice.slug); !saved.ok()) {
    print_hint(fmt::format("Could not remember the project in the config ({}); pass --project next time.",
                           saved.error().message()));
  }
}

}  // namespace tevla
