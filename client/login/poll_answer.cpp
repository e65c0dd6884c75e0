/*
 * Sorts one HTTP answer into one outcome. The HTTP status decides first, and the body is parsed
 * only for 200.
 */
#include "client/login/poll_answer.h"

#include <fmt/format.h>

namespace tevla::login {

PollOutcome interpret_poll_answer(std::uint16_t status, std::string_view body) {
  if (status == 429) return poll::SlowDown{};
  if (status != 200) return poll::Unusable{fmt::format("the server answered HTTP {}", status)};
  auto decoded = decode_poll_body(body);
  if (!decoded.ok()) return poll::Unusable{fmt::format("unreadable answer ({})", decoded.error().message())};
  // Not const, so that the approved case can move the key and organization out.
  PollBody& answer = decoded.value();
  if (answer.status == "pending") return poll::Pending{};
  if (answer.status == "slow_down") return poll::SlowDown{};
  if (answer.status == "denied") return poll::Denied{};
  if (answer.status == "expired") return poll::Expired{};
  if (answer.status == "approved") {
    // A missing and an empty key are treated alike, so an Approved made here carries a non-empty
    // key.
    if (!answer.api_key || answer.api_key->empty()) return poll::Unusable{"approved without a key"};
    return poll::Approved{std::move(*answer.api_key), std::move(answer.organization)};
  }
  return poll::Unusable{fmt::format("unknown status \"{}\"", answer.status)};
}

}  // namespace tevla::login
