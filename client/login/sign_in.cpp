/*
 * Runs the device sign-in from the first request to the exit status. start fetches the codes,
 * show_code prints them, and the loop in sign_in then waits, calls poll_once and acts on the
 * outcome until one yields a status. A failure to start ends the run at once, whereas a failure to
 * reach the service while polling is retried until the deadline. Between rounds only the interval
 * and the warned flag change.
 */
#include "client/login/sign_in.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "client/login/browser.h"
#include "client/login/device_messages.h"
#include "client/login/finish_sign_in.h"
#include "client/login/machine_name.h"
#include "client/login/poll_answer.h"
#include "client/login/poll_timing.h"
#include "client/login/web_base_url.h"
#include "client/net/body_text.h"
#include "client/net/https_client.h"
#include "client/runtime.h"
#include "client/shutdown.h"
#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "client/ui/style.h"
#include "client/version.h"
#include "common/log.h"

namespace tevla::login {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "tevla";
constexpr std::chrono::seconds kRequestTimeLimit{15};
constexpr std::string_view kStartPath = "/api/cli/device";
constexpr std::string_view kPollPath = "/api/cli/token";
// Shared by the local deadline and the service's own "expired" answer, so both read the same to
// the user.
constexpr std::string_view kExpired = "The code expired before it was approved. Run tevla login again.";

net::HttpRequest json_post(std::string url, std::string body) {
  return {net::HttpMethod::Post, std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
}

// The start request's answer, or the text that follows "Could not start the login: ".
asio::awaitable<Result<DeviceStart>> start(const net::HttpsClient& client, const std::string& base_url) {
  // Built before the co_await: g++ 12 mishandles class temporaries inside a co_await expression.
  auto sending = client.send(
      json_post(base_url + std::string(kStartPath), start_request_body(kVersion, machine_name(), kPlatform)));
  auto answer = co_await std::move(sending);
  if (!answer.ok()) co_return std::move(answer).error();
  log::debug(kLogTarget, "device sign-in start answered HTTP {}", answer->status);
  // Tested before the general range check, which would otherwise report it as a bare HTTP status.
  if (answer->status == 429) co_return Error("too many attempts, try again later");
  // Any 2xx is accepted here, while a poll answer has to be exactly 200.
  if (answer->status < 200 || answer->status > 299) {
    co_return Error(fmt::format("the server answered HTTP {}", answer->status));
  }
  auto started = decode_device_start(answer->body);
  if (!started.ok()) co_return Error(fmt::format("error decoding response body: {}", started.error().message()));
  co_return std::move(started).value();
}

// The complete address is also the one handed to the browser; the second goes with the code typed
// by hand, so sign-in works from another device too.
void show_code(const DeviceStart& code) {
  ui::write_stderr("\n");
  print_step("Your sign-in code:");
  ui::write_stderr(fmt::format("      {}\n", ui::styled(code.user_code, ui::kBold)));
  ui::write_stderr("\n");
  print_step(fmt::format("Approve it at {}", code.verification_uri_complete));
  print_hint(fmt::format("Or go to {} and type the code", code.verification_uri));
}

// One poll: the outcome, or the text of a failure to reach the service.
asio::awaitable<Result<PollOutcome>> poll_once(const net::HttpsClient& client, const std::string& base_url,
                                               const std::string& device_code) {
  auto sending = client.send(json_post(base_url + std::string(kPollPath), poll_request_body(device_code)));
  auto answer = co_await std::move(sending);
  if (!answer.ok()) co_return std::move(answer).error();
  log::debug(kLogTarget, "device sign-in poll answered HTTP {}", answer->status);
  // Converted to UTF-8 by the answer's charset before it is interpreted.
  const std::string text = net::body_text(answer->body, answer->content_type);
  PollOutcome outcome = interpret_poll_answer(answer->status, text);
  // Splits Unusable in two. A 502, say, becomes an error, which the loop retries; an unreadable
  // body with status 200 stays an outcome and ends the sign-in. A 429 is SlowDown and passes
  // through.
  if (auto* unusable = std::get_if<poll::Unusable>(&outcome); unusable != nullptr && answer->status != 200) {
    co_return Error(unusable->text);
  }
  co_return outcome;
}

// Joins several lambdas into one callable whose overloads are picked by argument type. std::visit
// then does not compile if an outcome has no matching handler.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

asio::awaitable<int> sign_in(bool no_browser) {
  // Looked at only by the sleep at the top of the polling loop.
  ShutdownSignal shutdown = spawn_shutdown_listener(pool_executor());

  auto client = net::build_https_client(
      {.user_agent = fmt::format("tevla/{}", kVersion), .time_limit = kRequestTimeLimit});
  if (!client.ok()) {
    print_error(fmt::format("Could not start the login: {}", client.error().message()));
    co_return 1;
  }
  const std::string base_url = web_base_url();
  auto started = co_await start(client.value(), base_url);
  if (!started.ok()) {
    print_error(fmt::format("Could not start the login: {}", started.error().message()));
    co_return 1;
  }
  // Refers into started, which therefore has to stay alive and unmoved until the loop ends.
  const DeviceStart& code = started.value();
  show_code(code);

  // The launch is tried only when allowed. A refusal and a failed launch lead to the same hint,
  // and polling goes on either way, because the code and address are already on the screen.
  if (may_open_browser(no_browser, env_lookup, kOsName) && open_browser(code.verification_uri_complete)) {
    print_hint("Opening your browser");
  } else {
    print_hint("Open this URL on any device");
  }
  print_hint("Waiting for approval (Ctrl+C to cancel)");

  // A steady clock, so setting the system time during the wait does not move the deadline.
  const Clock::time_point deadline = Clock::now() + code_lifetime(code.expires_in);
  std::chrono::seconds interval = initial_poll_interval(code.interval);
  bool warned = false;
  for (;;) {
    // The wait comes first, so the first poll is sent one full interval after the code was shown.
    if (co_await sleep_or_shutdown(shutdown, interval)) {
      ui::write_stderr("\n");
      print_warning("Cancelled. Nothing was saved.");
      co_return 130;
    }
    // Checked between the wait and the poll, so no poll starts after the deadline, but expiry is
    // noticed only on waking. With a lifetime of 600 s, an interval of 7 s and instant answers,
    // the last poll is at 595 s and the message comes at 602 s.
    if (Clock::now() >= deadline) {
      print_error(kExpired);
      co_return 1;
    }
    auto polled = co_await poll_once(client.value(), base_url, code.device_code);
    if (!polled.ok()) {
      if (!warned) {
        print_warning(fmt::format("Could not reach tevla ({}). Still trying.", polled.error().message()));
        // Never reset, so a long outage, or several, prints a single warning.
        warned = true;
      }
      // The interval stays as it was; only a slow-down lengthens it.
      continue;
    }
    // nullopt: poll again.
    std::optional<int> status = std::visit(
        Overloaded{
            [](const poll::Pending&) -> std::optional<int> { return std::nullopt; },
            [&](const poll::SlowDown&) -> std::optional<int> {
              // Changes the loop's own variable, so every later wait is longer too: 5 s becomes 10
              // s and does not shrink back.
              interval = slowed_poll_interval(interval);
              return std::nullopt;
            },
            [](const poll::Denied&) -> std::optional<int> {
              print_error("Sign-in was denied in the browser. Nothing was saved.");
              return 1;
            },
            [](const poll::Expired&) -> std::optional<int> {
              print_error(kExpired);
              return 1;
            },
            [](const poll::Approved& approved) -> std::optional<int> {
              return finish_sign_in(approved.api_key, approved.organization);
            },
            [](const poll::Unusable& unusable) -> std::optional<int> {
              // Only answers with status 200 get here, since poll_once has turned the other
              // unusable ones into errors.
              print_error(fmt::format("The server sent something this tevla does not understand ({}). Try tevla update.",
                                      unusable.text));
              return 1;
            },
        },
        polled.value());
    // Tests whether there is a status, not its value, so the 0 of a saved key ends the loop as
    // well.
    if (status) co_return *status;
  }
}

}  // namespace tevla::login
