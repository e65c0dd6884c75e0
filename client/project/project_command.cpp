/*
 * Runs the command in three stages: resolve the API key, obtain a slug from one of two coroutines,
 * save it. Both coroutines print their own error line and yield nullopt, so project_command only
 * has to turn nullopt into status 1. A missing key takes another way out: it goes back as an Error
 * with nothing printed here. Saving comes last, so a failed check or an abandoned choice leaves
 * the stored project as it was.
 */
#include "client/project/project_command.h"

#include <fmt/format.h>

#include "client/project/list_projects.h"
#include "client/project/project_address.h"
#include "client/project/project_picker.h"
#include "client/project/stdin_line.h"
#include "client/settings/api_key.h"
#include "client/ui/message_lines.h"
#include "client/config_fallback.h"
#include "common/config/config_file.h"

namespace tevla {

namespace asio = boost::asio;

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;

// The separator is added only once out holds text, so slugs a and b give "a, b" and an empty list
// gives an empty string.
std::string joined_slugs(const std::vector<protocol::ProjectSummary>& projects) {
  std::string out;
  for (const auto& project : projects) {
    if (!out.empty()) out += ", ";
    out += project.slug;
  }
  return out;
}

// Step "with a slug": the slug to store, or nothing after an error line.
asio::awaitable<std::optional<std::string>> check_given_slug(std::string slug, std::string server,
                                                             std::string api_key) {
  ProjectListing listing = co_await list_projects_with_timeout(std::move(server), std::move(api_key));
  if (auto* listed = std::get_if<ListedProjects>(&listing)) {
    for (const auto& project : listed->projects) {
      // The comparison is exact, so a slug differing only in letter case counts as not found.
      if (project.slug == slug) co_return slug;
    }
    print_error(fmt::format("No active project named {}.", slug));
    if (!listed->projects.empty()) print_hint(fmt::format("Projects: {}", joined_slugs(listed->projects)));
    co_return std::nullopt;
  }
  if (auto* refused = std::get_if<RefusedListing>(&listing)) {
    print_error(auth_failure_text(refused->reason));
    co_return std::nullopt;
  }
  // Only UnavailableListing gets this far. An unreachable relay does not block the command, so a
  // stored slug may be one the account does not have.
  print_warning(fmt::format("Could not reach the server to check {}; setting it unverified.", slug));
  co_return slug;
}

// Step "without a slug": the picked slug, or nothing after an error line.
asio::awaitable<std::optional<std::string>> pick_slug(std::string server, std::string api_key) {
  // Tested before the listing, so a run with piped input ends without contacting the relay or
  // waiting for an answer.
  if (!stdin_is_terminal()) {
    print_error("Run `tevla project <slug>`.");
    co_return std::nullopt;
  }
  ProjectListing listing = co_await list_projects_with_timeout(std::move(server), std::move(api_key));
  if (auto* refused = std::get_if<RefusedListing>(&listing)) {
    print_error(auth_failure_text(refused->reason));
    co_return std::nullopt;
  }
  auto* listed = std::get_if<ListedProjects>(&listing);
  if (listed == nullptr) {
    print_error("Could not list the projects. Run `tevla project <slug>`.");
    co_return std::nullopt;
  }
  const auto position = co_await pick_project(listed->projects, listed->default_slug);
  // With an empty list the picker can return a position outside it, so this range test must stay
  // ahead of the indexing below.
  if (!position || *position >= listed->projects.size()) {
    print_error("No project chosen.");
    co_return std::nullopt;
  }
  co_return listed->projects[*position].slug;
}

}  // namespace

asio::awaitable<Result<int>> project_command(std::optional<std::string> slug, std::string server,
                                             std::optional<std::string> api_key_flag) {
  const Config config = load_config_or_default();
  // The key comes before the choice of step because both need it for the listing; without one,
  // neither step starts.
  auto api_key = resolve_api_key(api_key_flag, config.api_key, ApiKeyCommand::Project);
  if (!api_key.ok()) co_return std::move(api_key).error();

  std::optional<std::string> chosen;
  if (slug) {
    chosen = co_await check_given_slug(std::move(*slug), std::move(server), std::move(*api_key));
  } else {
    chosen = co_await pick_slug(std::move(server), std::move(*api_key));
  }
  if (!chosen) co_return kFailed;

  if (auto saved = save_project_choice(*chosen); !saved.ok()) {
    print_error(fmt::format("Could not save the project in the config: {}", saved.error().message()));
    co_return kFailed;
  }
  print_success(fmt::format("Active project: {}. New tunnels open at {}.", *chosen, project_address(*chosen)));
  co_return kDone;
}

}  // namespace tevla
