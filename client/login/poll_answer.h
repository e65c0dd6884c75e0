// What one poll answer means for the sign-in. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/login/device_messages.h"

namespace tevla::login {

namespace poll {
struct Pending {};
struct SlowDown {};
struct Denied {};
struct Expired {};
struct Approved {
  std::string api_key;
  std::optional<PollOrg> organization;
};
// An answer this client cannot use; `text` goes into the user's message.
struct Unusable {
  std::string text;
};
}  // namespace poll

using PollOutcome = std::variant<poll::Pending, poll::SlowDown, poll::Denied, poll::Expired, poll::Approved, poll::Unusable>;

// Status 200: the body's `status` ("pending", "slow_down", "denied", "expired", "approved" with a
// key; matched exactly), or Unusable "unreadable answer (…)", "approved without a key",
// "unknown status \"…\"". 429: SlowDown whatever the body. Otherwise Unusable
// "the server answered HTTP {status}".
PollOutcome interpret_poll_answer(std::uint16_t status, std::string_view body);

}  // namespace tevla::login
