// The sign-in's timing rules: how long to wait between polls and when the code is given up.
// Pure; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace tevla::login {

// The first interval from the service's `interval`: 0 means 1 s; at most 60 s.
std::chrono::seconds initial_poll_interval(std::uint64_t interval_seconds);

// After a slow-down: 5 s more, at most 120 s.
std::chrono::seconds slowed_poll_interval(std::chrono::seconds interval);

// How long the waiting may last from the service's `expires_in`: at most an hour.
std::chrono::seconds code_lifetime(std::uint64_t expires_in_seconds);

}  // namespace tevla::login
