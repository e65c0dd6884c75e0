/*
 * Reduces the relay's answer to one of three outcomes, so that callers branch on the variant
 * instead of on protocol messages, and words a refusal for display.
 */
#include "client/project/project_listing.h"

#include "common/protocol/message.h"

namespace tevla {

namespace {
constexpr std::string_view kAuthFailedPrefix = "Authentication failed: ";
}

ProjectListing decode_project_listing(std::string_view answer) {
  auto message = protocol::decode_message(answer);
  if (!message.ok()) return UnavailableListing{};
  if (auto* projects = message->get_if<protocol::Projects>()) {
    return ListedProjects{std::move(projects->projects), std::move(projects->default_project)};
  }
  if (auto* refusal = message->get_if<protocol::AuthError>()) {
    // A retryable refusal falls through to UnavailableListing, so callers treat it like a relay
    // that could not be reached.
    if (!refusal->retryable) return RefusedListing{std::move(refusal->reason)};
  }
  return UnavailableListing{};
}

std::string auth_failure_text(std::string_view reason) {
  if (reason.starts_with(kAuthFailedPrefix)) return std::string(reason);
  return std::string(kAuthFailedPrefix) + std::string(reason);
}

}  // namespace tevla
