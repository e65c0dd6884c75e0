/*
 * Puts bounds on the times the service asks for, so that no answer can make the client wait
 * without end.
 */
#include "client/login/poll_timing.h"

#include <algorithm>

namespace tevla::login {

namespace {
constexpr std::uint64_t kMaxInitialInterval = 60;
constexpr std::chrono::seconds kSlowDownStep{5};
constexpr std::chrono::seconds kMaxInterval{120};
constexpr std::uint64_t kMaxLifetime = 3600;
}  // namespace

std::chrono::seconds initial_poll_interval(std::uint64_t interval_seconds) {
  if (interval_seconds == 0) return std::chrono::seconds(1);
  // Limited while still unsigned, since a huge value might not fit the signed count of seconds.
  return std::chrono::seconds(std::min(interval_seconds, kMaxInitialInterval));
}

std::chrono::seconds slowed_poll_interval(std::chrono::seconds interval) {
  // From 60 s, twelve slow-downs reach 120 s, and further ones change nothing.
  return std::min(interval + kSlowDownStep, kMaxInterval);
}

std::chrono::seconds code_lifetime(std::uint64_t expires_in_seconds) {
  return std::chrono::seconds(std::min(expires_in_seconds, kMaxLifetime));
}

}  // namespace tevla::login
