// The downloaded program's self-test: run it once with `--version` and judge what it printed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevla {

inline constexpr std::chrono::seconds kSelfTestLimit{10};

// None when the run passed; otherwise why it failed. With exit code 0 it passes when a white-space
// separated word of `out` is exactly `expected` ("it reported {} instead of {}" otherwise); with
// another code the reason is the non-empty trimmed lines of `err` joined with "; ", or "it exited
// with an error". Both outputs are UTF-8, invalid sequences replaced.
std::optional<std::string> check_version_output(bool success, std::string_view out, std::string_view err,
                                                std::string_view expected);

// Runs `program --version` (limit `limit`, then killed) and judges it; none when it passed.
boost::asio::awaitable<std::optional<std::string>> run_version_self_test(std::filesystem::path program,
                                                                         std::string expected,
                                                                         std::chrono::steady_clock::duration limit = kSelfTestLimit);

}  // namespace tevla
