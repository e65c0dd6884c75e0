// The outcome of one project listing and how the relay's answer maps to it. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/protocol/records.h"

namespace tevla {

struct ListedProjects {
  std::vector<protocol::ProjectSummary> projects;  // in the relay's order
  std::string default_slug;              // the account's default project
};

// The relay refused the listing for good (AuthError, not retryable).
struct RefusedListing {
  std::string reason;
};

// No usable answer: no address, no connection, no answer in time, a passing refusal, or an
// unexpected or unreadable answer.
struct UnavailableListing {};

using ProjectListing = std::variant<ListedProjects, RefusedListing, UnavailableListing>;

// The bytes of the relay's answer: Projects is Listed; AuthError not retryable is Refused;
// anything else, or bytes that are not one Message, is Unavailable.
ProjectListing decode_project_listing(std::string_view answer);

// The text shown for a refused listing: the reason, prefixed with "Authentication failed: "
// unless it already begins with it.
std::string auth_failure_text(std::string_view reason);

}  // namespace tevla
