// The tunnel engine end to end in-process: run_tunnel_to_end against the scriptable fake relay
// over real QUIC, with a real local TCP service, checking stderr lines, visitor bytes and endings.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <future>
#include <string>

#include "client/local/local_down_page.h"
#include "common/protocol/message.h"
#include "tests/support/engine_harness.h"
#include "tevla/build_settings.h"

namespace tevla::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Used both as the local service's reply and as the expected visitor bytes, so a change here moves
// the two together.
const std::string kHello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// Scripts pass only named values into co_await calls: GCC 12 destroys some temporaries of a
// co_await expression twice.
// Built on first use: the message writer has static tables of its own.
const std::string& ack_bytes() {
  static const std::string bytes = protocol::serialize_message(protocol::DisconnectAck{});
  return bytes;
}
const std::string kGet = "GET /hello HTTP/1.0\r\nHost: app.localhost\r\n\r\n";

// The exact output of a first connection up to authentication. The version in it has to match the
// client_version that the first test expects in the authenticate message.
std::string header(std::string_view server) {
  return fmt::format("\n  tevla v0.30.4\n\n  → Connecting to {}...\n  → Authenticating...\n", server);
}

// The default name matches auth_success("app"), which the scripts use. The port is that of the
// local service, not of the relay.
std::string banner(std::uint16_t port, std::string_view name = "app") {
  return fmt::format(
      "\n  Tunnel Status:  online\n  Forwarding:     http://{}.localhost → http://localhost:{}\n\n"
      "  → Press Ctrl+C to stop the tunnel\n\n",
      name, port);
}

// Follows one session from connect to Ctrl+C and checks both ends of it: what the user sees on
// stderr, and what the relay and the visitor receive.
TEST(EngineSession, ForwardsAVisitorPrintsItsReportAndStopsGracefullyOnCtrlC) {
  EngineHarness h;
  LocalService local(h.io(), LocalService::Mode::Answer, kHello);
  std::string visitor_got;
  std::string disconnect_tunnel;
  auto& relay = h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    auto answer = co_await s.visit(kGet);
    visitor_got = answer.ok() ? *answer : answer.error().message();
    {
      protocol::Message notice = protocol::RequestLog{"GET", "/hello", 200, 12};
      (void)co_await s.notice(notice);
    }
    // Gives the client time to read and print the request log before the shutdown starts.
    co_await s.idle(200ms);
    h.press_ctrl_c();
    // On success this yields the tunnel id from the client's disconnect message, so the test can
    // check that the client names the tunnel it was given.
    auto id = co_await s.expect_disconnect(ack_bytes());
    disconnect_tunnel = id.ok() ? *id : id.error().message();
    co_await s.closed();
  });
  EngineRun run = h.run(h.options(local.port()));
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  EXPECT_FALSE(run.end->exit_status);
  EXPECT_EQ(visitor_got, kHello);
  EXPECT_EQ(disconnect_tunnel, "tid-app");
  // The request line is taken out first and checked in pieces below, which lets everything else be
  // compared exactly, blank lines included.
  EXPECT_EQ(without_request_lines(run.stderr_text),
            header(relay.server_text()) + banner(local.port()) +
                "\n  → Shutting down tunnel...\n  ✓ Tunnel disconnected gracefully\n");
  EXPECT_NE(run.stderr_text.find("] GET"), std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("/hello"), std::string::npos);

  auto sent = relay.authenticates();
  // Exactly one authenticate message means that the session held and no reconnect took place.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].capabilities, 2u);
  EXPECT_EQ(sent[0].client_version, "0.30.4");
  EXPECT_EQ(sent[0].target_port, local.port());
  EXPECT_EQ(sent[0].subdomain_intent, protocol::SubdomainIntent::assign());
  // Options the user did not set must stay absent from the message, rather than being sent as
  // empty values.
  EXPECT_FALSE(sent[0].basic_auth);
  EXPECT_FALSE(sent[0].ai);
  EXPECT_FALSE(sent[0].project);
}

TEST(EngineSession, DisconnectNotConfirmedWarns) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
  };
  // Four ways to miss the acknowledgement: a valid message of the wrong type, text that is not
  // JSON, 2000 bytes of blanks, and no reply at all. All must lead to the same warning.
  const Case cases[] = {
      {"other message", protocol::serialize_message(protocol::AuthError{"no", false})},
      {"garbage", std::string("not json")},
      {"too long", std::string(2000, ' ')},
      {"no answer", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    // Bounds the case without an answer, where nothing but this limit ends the wait.
    h.hooks().session.timings.disconnect = 1s;
    h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
      (void)co_await s.accept(auth_success("app"));
      h.press_ctrl_c();
      (void)co_await s.expect_disconnect(c.reply);
      co_await s.closed();
    });
    EngineRun run = h.run(h.options(unused_local_port()));
    ASSERT_TRUE(run.end.ok()) << run.stderr_text;
    // The user asked for the stop, so a missing confirmation stays a warning and sets no exit
    // status.
    EXPECT_FALSE(run.end->exit_status);
    EXPECT_NE(run.stderr_text.find("  → Shutting down tunnel...\n"
                                   "  ⚠ Server did not confirm the disconnect, the tunnel will close shortly\n"),
              std::string::npos)
        << run.stderr_text;
  }
}

TEST(EngineSession, LocalServiceDownGets503PageAndOneHintPerOutage) {
  EngineHarness h;
  const std::uint16_t dead = unused_local_port();
  std::vector<std::string> answers;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    // Two visits to the same dead port: each must get the page, but the terminal shows the hint
    // once for the outage.
    for (int i = 0; i < 2; ++i) {
      auto answer = co_await s.visit(kGet);
      answers.push_back(answer.ok() ? *answer : answer.error().message());
    }
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  EngineRun run = h.run(h.options(dead));
  ASSERT_TRUE(run.end.ok());
  ASSERT_EQ(answers.size(), 2u);
  const std::string expected = local_down_response(dead, build::kSiteUrl);
  EXPECT_EQ(answers[0], expected);
  EXPECT_EQ(answers[1], expected);
  const std::string hint = fmt::format("  ↳ localhost:{} is not responding — is your app running on that port?\n", dead);
  auto first = run.stderr_text.find(hint);
  ASSERT_NE(first, std::string::npos) << run.stderr_text;
  // The second search starts one character after the first hit, so it can find only another copy
  // of the hint.
  EXPECT_EQ(run.stderr_text.find(hint, first + 1), std::string::npos) << "hint printed twice";
}

// Calls the page functions directly, without an engine or a relay, so a failure here points at the
// page itself.
TEST(EngineSession, LocalDownPageHasExactLengthAndPortTexts) {
  const std::string response = local_down_response(3000, "https://tevla.example");
  const auto split = response.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // The first blank line ends the head; the 4 skips its "\r\n\r\n", and the rest is the page.
  const std::string page = response.substr(split + 4);
  EXPECT_EQ(page, local_down_page(3000, "https://tevla.example"));
  // The length counts bytes and not characters: the "·" in the title takes two bytes in UTF-8.
  // Counting characters would make the browser cut off the end of the page.
  EXPECT_NE(response.find(fmt::format("Content-Length: {}\r\n", page.size())), std::string::npos);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_NE(page.find("<title>Local server not running · tevla</title>"), std::string::npos);
  EXPECT_NE(page.find("<p>Could not connect to <code>localhost:3000</code></p>"), std::string::npos);
  EXPECT_NE(page.find("<p>Make sure your local server is running on port <code>3000</code></p>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"https://tevla.example\">tevla.example</a><span class=\"badge\">Error 503</span>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"pill\"><span class=\"dot\"></span>Service Unavailable</span>"), std::string::npos);
  EXPECT_EQ(page.find('\n'), std::string::npos);
}

TEST(EngineSession, LocalServiceOnlyOnIpv6IsReachedSilently) {
  EngineHarness h;
  LocalService local(h.io(), LocalService::Mode::Answer, kHello, asio::ip::address_v6::loopback());
  std::string got;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    auto answer = co_await s.visit(kGet);
    got = answer.ok() ? *answer : answer.error().message();
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  EngineRun run = h.run(h.options(local.port()));
  EXPECT_EQ(got, kHello);
  // Reaching the service over IPv6 must not leave the hint about a dead port behind, since the
  // visitor was served.
  EXPECT_EQ(run.stderr_text.find("not responding"), std::string::npos);
}

TEST(EngineSession, HalfCloseBothWaysThroughTheEngine) {
  // The visitor sends a large body and finishes; the echo service answers it all and closes.
  EngineHarness h;
  LocalService local(h.io(), LocalService::Mode::Echo);
  std::string body(300 * 1024, 'x');
  // The same pattern with a period of 23 as in the capture test, so missing or misplaced blocks
  // cannot go unnoticed.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  std::string got;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    // The bytes sent are not HTTP at all, so the engine has to pass them on without understanding
    // them. The visitor's end must reach the service while the way back stays open; if one end
    // closed both directions, the rest of the echo would be lost.
    auto answer = co_await s.visit(body);
    got = answer.ok() ? *answer : answer.error().message();
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  EngineRun run = h.run(h.options(local.port()));
  EXPECT_TRUE(got == body) << got.size();
}

// Sends four notices the client cannot use: one unreadable, one too long, one of a type it does
// not act on and one that is left open. None of them may end the session or stop forwarding.
TEST(EngineSession, IgnoredNoticesKeepTheTunnelUp) {
  EngineHarness h;
  h.hooks().session.timings.notice_read = 1s;
  LocalService local(h.io(), LocalService::Mode::Answer, kHello);
  std::string got;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    (void)co_await s.notice_raw("garbage");
    const std::string long_notice(5000, '{');
    (void)co_await s.notice_raw(long_notice);
    {
      protocol::Message notice = protocol::Projects{};
      (void)co_await s.notice(notice);
    }
    (void)co_await s.notice_raw("{\"RequestLog\":", /*finish=*/false);  // never finished
    // The visit comes after all the bad notices, so a good answer shows that the tunnel still
    // works.
    auto answer = co_await s.visit(kGet);
    got = answer.ok() ? *answer : answer.error().message();
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  EngineRun run = h.run(h.options(local.port()));
  ASSERT_TRUE(run.end.ok());
  EXPECT_EQ(got, kHello);
  EXPECT_NE(run.stderr_text.find("✓ Tunnel disconnected gracefully"), std::string::npos) << run.stderr_text;
}

// Six unfinished notices occupy every reader, so the complete one behind them can be read only
// after the deadline has freed a reader.
TEST(EngineSession, NoticeStreamsThatNeverEndAreDroppedAtTheDeadline) {
  EngineHarness h;
  h.hooks().session.timings.notice_read = 1s;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    for (int i = 0; i < 6; ++i) (void)co_await s.notice_raw("{\"RequestLog\":", /*finish=*/false);  // more than the readers
    {
      protocol::Message notice = protocol::RequestLog{"GET", "/after-the-stuck-ones", 200, 1};
      (void)co_await s.notice(notice);
    }
    // Two rounds of the 1 s deadline fit into this wait with time to spare, so the line can appear
    // while the tunnel is still up.
    co_await s.idle(2500ms);
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  EngineRun run = h.run(h.options(unused_local_port()));
  ASSERT_TRUE(run.end.ok());
  // Printed while the tunnel ran, not only once the end of the connection failed every read.
  const auto line = run.stderr_text.find("/after-the-stuck-ones");
  ASSERT_NE(line, std::string::npos) << run.stderr_text;
  // The position matters, not just the presence: the line must stand before the shutdown message.
  EXPECT_LT(line, run.stderr_text.find("Shutting down tunnel")) << run.stderr_text;
}

TEST(EngineSession, RequestLogSilencedWhenLoggingIsOff) {
  EngineHarness h;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    {
      protocol::Message notice = protocol::RequestLog{"POST", "/quiet", 201, 3};
      (void)co_await s.notice(notice);
    }
    // Without this wait the run could end before the notice arrived, and the missing line would
    // prove nothing.
    co_await s.idle(300ms);
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  TunnelOptions options = h.options(unused_local_port());
  options.log_requests = false;
  EngineRun run = h.run(options);
  EXPECT_EQ(run.stderr_text.find("/quiet"), std::string::npos) << run.stderr_text;
}

TEST(EngineSession, ServerDisconnectEndsTheRunWithoutReconnecting) {
  EngineHarness h;
  // Carries the close reason out of the script, which may see the connection close slightly after
  // the client's run has returned.
  std::promise<quic::CloseReason> how;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    {
      protocol::Message notice = protocol::ServerDisconnect{"Tunnel removed by the account owner"};
      (void)co_await s.notice(notice);
    }
    // A promise takes one value, so the script fits a single session; a reconnect would make this
    // second call throw.
    how.set_value(co_await s.closed());
  });
  EngineRun run = h.run(h.options(unused_local_port()));
  ASSERT_TRUE(run.end.ok());
  EXPECT_FALSE(run.end->exit_status);
  EXPECT_TRUE(run.stderr_text.ends_with(
      "\n  ⛔ Tunnel removed by the account owner\n  → Run `tevla http <port>` to start a new tunnel.\n\n"))
      << run.stderr_text;
  // The cross marks failures. A tunnel ended on purpose by the server is shown with its own sign,
  // and the exit status stays unset.
  EXPECT_EQ(run.stderr_text.find("✗"), std::string::npos);
  auto closed = how.get_future();
  // Waits with a limit, because get() would block forever if the script never reached the end of
  // its session.
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  // The client closes the connection itself after the notice and gives this text as the reason, so
  // the relay can tell it from a lost connection.
  EXPECT_EQ(closed.get().reason, "server-initiated disconnect");
}

}  // namespace
}  // namespace tevla::testing
