// The run loop's endings against the fake relay: back-off sequence and limit, refusals, close
// codes, the authentication answer's size limit and the required update without a terminal.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <string>

#include "common/protocol/message.h"
#include "tests/support/engine_harness.h"

namespace tevla::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::seconds;

// Every session is accepted and then lost, so the run ends by using up its attempts. The expected
// delays add up to 181 s against a run limit of 55 s, so the test relies on the harness not
// waiting them out in full.
TEST(EngineRunLoop, LostSessionsBackOffUpToTheLimitAndResumeTheName) {
  EngineHarness h;
  auto& relay = h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("blue-7f2a"));
    co_await s.idle(200ms);  // online briefly: under a minute, so every loss counts an attempt
    s.close(7, "going away");
    co_await s.closed();
  });
  EngineRun run = h.run(h.options(unused_local_port()), seconds(55));
  ASSERT_TRUE(run.end.ok()) << run.end.error().message() << run.stderr_text;
  EXPECT_EQ(run.end->exit_status, 1);
  // The delay doubles from 1 s to 16 s; the next step would be 32 s and is held at 30 s for the
  // attempts that remain.
  const std::vector<seconds> expected{seconds(1),  seconds(2),  seconds(4),  seconds(8),  seconds(16),
                                      seconds(30), seconds(30), seconds(30), seconds(30), seconds(30)};
  EXPECT_EQ(run.backoff_delays, expected);
  EXPECT_TRUE(run.stderr_text.ends_with("  ✗ Failed to reconnect after 10 attempts\n")) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("  ↻ Reconnecting in 16s... (attempt 5/10)\n"), std::string::npos);
  EXPECT_NE(run.stderr_text.find(fmt::format("  ↻ Reconnecting to {}...\n", relay.server_text())), std::string::npos);
  // The search stops at the bracket, so the detail that follows it is left unchecked.
  EXPECT_NE(run.stderr_text.find("  ✗ Connection lost ("), std::string::npos);
  auto sent = relay.authenticates();
  // One first connection and ten retries make 11 authenticate messages. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_EQ(sent[0].subdomain_intent, protocol::SubdomainIntent::assign());
  // The first message asks the relay to assign a name. After that the client asks for the name it
  // was given, both in the intent and in the subdomain field, so the public address survives a
  // lost session.
  EXPECT_EQ(sent[1].subdomain_intent, protocol::SubdomainIntent::resume("blue-7f2a"));
  EXPECT_EQ(sent[1].subdomain, "blue-7f2a");
}

// Closes an online session with different codes and checks the line for each. Codes 2 and 3 have a
// sentence of their own; 7 stands for a code without one and gets the general "Connection lost".
TEST(EngineRunLoop, CloseCodesNameTheirReason) {
  struct Case {
    std::uint64_t code;
    std::string line;
  };
  const Case cases[] = {
      {2, "  ✗ This address reached its 24-hour limit. Reconnecting with a new one\n"},
      {3, "  ✗ The relay is restarting. Reconnecting\n"},
      {7, "  ✗ Connection lost ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EngineHarness h;
    h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
      (void)co_await s.accept(auth_success("app"));
      co_await s.idle(300ms);  // let the answer be read before the close arrives
      s.close(c.code, "bye");
      co_await s.closed();
    });
    TunnelOptions options = h.options(unused_local_port());
    // Ends the run after the first loss, so each case needs one session and no back-off. The
    // reason line still says "Reconnecting", and the closing line then tells the user why that
    // does not happen.
    options.auto_reconnect = false;
    EngineRun run = h.run(options);
    ASSERT_TRUE(run.end.ok());
    // Stopping because of the setting leaves the exit status unset, unlike running out of
    // attempts, which gives 1.
    EXPECT_FALSE(run.end->exit_status);
    auto at = run.stderr_text.find(c.line);
    ASSERT_NE(at, std::string::npos) << run.stderr_text;
    EXPECT_TRUE(run.stderr_text.ends_with("  → Not reconnecting: auto_reconnect is off in ~/.tevla/config.yaml.\n"));
  }
}

TEST(EngineRunLoop, RefusalsEndTheRunWithTheirLines) {
  // The reason is the text the relay sends. The tail is what must follow "Authenticating..."
  // directly, and the source says where the project choice came from.
  struct Case {
    const char* name;
    std::string reason;
    ProjectSource source;
    std::string tail;
  };
  // The prefix in the reason selects the output and is not shown. "denied project_unavailable:
  // team-x is archived " loses its prefix and the spaces at both ends, leaving "team-x is
  // archived" plus advice on choosing a project. A reason without a known prefix is printed as it
  // is.
  const Case cases[] = {
      {"plain", "Invalid API key", ProjectSource::Default, "\n  ✗ Invalid API key\n\n"},
      {"project", "denied project_unavailable:  team-x is archived ", ProjectSource::Flag,
       "\n  ✗ team-x is archived\n  → Choose another with `tevla project`, or pass --project.\n\n"},
      {"too old", "client_too_old: 0.29 is retired", ProjectSource::Default,
       "\n  ✗ CLI is too old\n  0.29 is retired\n\n  → Run `tevla update` to upgrade\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
      (void)co_await s.read_authenticate();
      // The false marks the refusal as final, so the run ends with status 1 without a back-off.
      // The retry test below sends true.
      protocol::Message refusal = protocol::AuthError{c.reason, false};
      (void)co_await s.answer(refusal);
      co_await s.closed();
    });
    TunnelOptions options = h.options(unused_local_port());
    options.project_source = c.source;
    EngineRun run = h.run(options);
    ASSERT_TRUE(run.end.ok());
    EXPECT_EQ(run.end->exit_status, 1);
    // Joining the two parts makes sure nothing is printed between the authentication step and the
    // refusal.
    EXPECT_NE(run.stderr_text.find("  → Authenticating...\n" + c.tail), std::string::npos) << run.stderr_text;
  }
}

TEST(EngineRunLoop, RetryableRefusalBacksOffAndCtrlCDuringTheWaitCancels) {
  EngineHarness h;
  // One full round of refusal and wait has to pass before the cancel, so the growth from 1 s to 2
  // s can be seen.
  h.ctrl_c_at_backoff(2);
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.read_authenticate();
    protocol::Message refusal = protocol::AuthError{"Relay is busy", true};
    (void)co_await s.answer(refusal);
    co_await s.closed();
  });
  EngineRun run = h.run(h.options(unused_local_port()));
  ASSERT_TRUE(run.end.ok());
  // A cancel by the user during the wait is not a failure, so there is no exit status even though
  // no session ever came online.
  EXPECT_FALSE(run.end->exit_status);
  EXPECT_EQ(run.backoff_delays, (std::vector<seconds>{seconds(1), seconds(2)}));
  EXPECT_NE(run.stderr_text.find("\n  ✗ Relay is busy\n  → Server-side problem — retrying.\n  ↻ Reconnecting in 1s... (attempt 1/10)\n"),
            std::string::npos)
      << run.stderr_text;
  EXPECT_TRUE(run.stderr_text.ends_with("  ↻ Reconnecting in 2s... (attempt 2/10)\n\n  → Cancelled\n"));
}

TEST(EngineRunLoop, AuthAnswerLimitIs8192Bytes) {
  // A valid AuthError padded with spaces to the exact size.
  const auto padded = [](std::size_t size) {
    // Spaces after a JSON value are allowed, so the padded text still parses and only its length
    // changes. The size must not be below that of the message itself: the subtraction is unsigned
    // and would wrap round.
    std::string json = protocol::serialize_message(protocol::AuthError{"Invalid API key", false});
    json.append(size - json.size(), ' ');
    return json;
  };
  struct Case {
    std::size_t size;
    std::string expect;
  };
  // One size on each side of the limit. At 8192 bytes the answer is parsed and its reason shown;
  // at 8193 the same message is refused for its length and the reason is not reached.
  const Case cases[] = {
      {8192, "\n  ✗ Invalid API key\n\n"},
      {8193, "  ✗ Auth response failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EngineHarness h;
    const std::string answer = padded(c.size);
    h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
      (void)co_await s.read_authenticate();
      (void)co_await s.answer_raw(answer);
      co_await s.closed();
    });
    TunnelOptions options = h.options(unused_local_port());
    // Keeps the failed read of the oversized answer from leading to retries, so both cases end
    // after one session.
    options.auto_reconnect = false;
    EngineRun run = h.run(options);
    ASSERT_TRUE(run.end.ok());
    EXPECT_NE(run.stderr_text.find(c.expect), std::string::npos) << run.stderr_text;
  }
}

TEST(EngineRunLoop, RequiredUpdateWithoutTerminalAdvisesAndEnds) {
  EngineHarness h;
  bool disconnected = false;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    auto success = auth_success("app");
    // The relay accepts the client and demands an update in the same answer, so the client has a
    // tunnel it must give up again.
    success.client_update = protocol::ClientUpdate{"0.31.0", protocol::UpdateStatus::Required, {}, {}, {}};
    (void)co_await s.accept(success);
    std::optional<std::string> ack = protocol::serialize_message(protocol::DisconnectAck{});
    // The script presses no Ctrl+C, so this turns true only if the client sends the disconnect by
    // itself.
    disconnected = (co_await s.expect_disconnect(ack)).ok();
    co_await s.closed();
  });
  EngineRun run = h.run(h.options(unused_local_port()));
  ASSERT_TRUE(run.end.ok());
  EXPECT_EQ(run.end->exit_status, 1);
  EXPECT_TRUE(disconnected);
  EXPECT_TRUE(run.stderr_text.ends_with(
      "\n  ⚠ A newer tevla is available: 0.31.0. Run: tevla update\n"
      "\n  ✗ This release cannot be used. Update to 0.31.0 first.\n"
      "\n  ⛔ tevla 0.31.0 is required to continue.\n"
      "  → Run `tevla update`, then retry.\n"
      "  → Or re-run with --skip-update-check to proceed anyway.\n\n"))
      << run.stderr_text;
  // The online banner carries the "Press Ctrl+C" line. Its absence shows that the tunnel was not
  // announced as running before the run ended.
  EXPECT_EQ(run.stderr_text.find("Ctrl+C"), std::string::npos);
}

}  // namespace
}  // namespace tevla::testing
