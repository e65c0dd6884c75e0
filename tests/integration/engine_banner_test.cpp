// What a session prints once online, through run_tunnel against the fake relay: the banner's
// variants (basic auth, AI block, QR code), notices and update offers filtered per run across
// sessions, the notice for a preferred name that was not given, and the project re-pick.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdlib.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "client/ui/qr_code.h"
#include "common/config/config_path.h"
#include "common/protocol/message.h"
#include "tests/support/engine_harness.h"

namespace tevla::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string& ack_bytes() {
  static const std::string bytes = protocol::serialize_message(protocol::DisconnectAck{});
  return bytes;
}

// A fresh HOME for the run (the address notice names the configuration file), restored after.
class TemporaryHome {
 public:
  TemporaryHome() {
    char pattern[] = "/tmp/tevla-home-XXXXXX";
    dir_ = mkdtemp(pattern);
    if (const char* old = getenv("HOME")) saved_ = old;
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TemporaryHome() {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

// One session: AuthSuccess, a moment online, then Ctrl+C and a confirmed disconnect.
RelayScript online_then_ctrl_c(EngineHarness& h, protocol::AuthSuccess success) {
  return [&h, success](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(success);
    co_await s.idle(100ms);
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  };
}

TEST(EngineBanner, OptionVariantsAddTheirLines) {
  struct Case {
    const char* name;
    void (*set)(TunnelOptions&);
    // The text expected right after the "Forwarding:" line, up to "Press Ctrl+C"; {0}: local port.
    std::string after_forwarding;
  };
  const Case cases[] = {
      {"basic auth", [](TunnelOptions& o) { o.basic_auth = protocol::BasicAuthCreds{"ann", "s3cret-pw"}; },
       "  Basic auth:     enabled (user: ann)\n\n"},
      {"ai with token",
       [](TunnelOptions& o) {
         o.ai = true;
         o.ai_token = "tok-123";
       },
       "\n  AI Model:       local model → localhost:{0}\n  Base URL:       http://app.localhost/v1\n"
       "  Token:          tok-123\n  Auth:           Bearer token required on every request\n\n"},
      {"qr", [](TunnelOptions& o) { o.qr = true; }, "\n{qr}\n"},
  };
  std::string qr;
  for (const auto& line : ui::render_qr_lines(*ui::encode_qr_matrix("http://app.localhost"))) qr += line + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    auto& relay = h.start_relay(online_then_ctrl_c(h, auth_success("app")));
    TunnelOptions options = h.options(unused_local_port());
    c.set(options);
    EngineRun run = h.run(options);
    ASSERT_TRUE(run.end.ok()) << run.end.error().message();
    const std::string expected =
        fmt::format("  Forwarding:     http://app.localhost → http://localhost:{0}\n", options.port) +
        fmt::format(fmt::runtime(c.after_forwarding), options.port, fmt::arg("qr", qr)) +
        "  → Press Ctrl+C to stop the tunnel\n";
    EXPECT_NE(run.stderr_text.find(expected), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("s3cret-pw"), std::string::npos);
    auto sent = relay.authenticates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].basic_auth, options.basic_auth);
    EXPECT_EQ(sent[0].kind, options.ai ? protocol::TunnelKind::Ai : protocol::TunnelKind::Http);
  }
}

TEST(EngineBanner, NoticesAndUpdateOfferShowOncePerRun) {
  EngineHarness h;
  protocol::AuthSuccess success = auth_success("app");
  success.notices = {
      {protocol::NoticeKind::Payment, protocol::NoticeSeverity::Warn, "Your card was declined"},
      {protocol::NoticeKind::Operator, protocol::NoticeSeverity::Info, "Maintenance at noon"},
  };
  protocol::ClientUpdate offer;
  offer.latest = "0.31.0";
  offer.status = protocol::UpdateStatus::Available;
  success.client_update = offer;
  protocol::AuthSuccess later = success;
  // The second session: the payment notice reworded (same key), a new operator text (new key).
  later.notices[0].text = "Your card was declined again";
  later.notices.push_back({protocol::NoticeKind::Operator, protocol::NoticeSeverity::Info, "Maintenance moved"});
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    if (s.index() == 0) {
      (void)co_await s.accept(success);
      co_await s.idle(200ms);
      s.close(7, "going away");
      co_await s.closed();
      co_return;
    }
    (void)co_await s.accept(later);
    co_await s.idle(100ms);
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  EngineRun run = h.run(h.options(unused_local_port()));
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  const std::string first =
      "\n  ⚠ Your card was declined\n  ↳ Maintenance at noon\n"
      "\n  ⚠ A newer tevla is available: 0.31.0. Run: tevla update\n  → Press Ctrl+C to stop the tunnel\n";
  const std::string second = "\n  ↳ Maintenance moved\n  → Press Ctrl+C to stop the tunnel\n";
  auto at = run.stderr_text.find(first);
  ASSERT_NE(at, std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find(second, at + first.size()), std::string::npos) << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("declined again"), std::string::npos);
  EXPECT_EQ(run.stderr_text.find("0.31.0", at + first.size()), std::string::npos) << "offer repeated";
}

TEST(EngineBanner, PreferredNameNotGivenIsNoticedAndTheAssignedOneResumed) {
  TemporaryHome home;
  EngineHarness h;
  auto& relay = h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    if (s.index() == 0) {
      (void)co_await s.accept(auth_success("other-9a"));
      co_await s.idle(200ms);
      s.close(7, "going away");
      co_await s.closed();
      co_return;
    }
    (void)co_await s.accept(auth_success("other-9a"));
    co_await s.idle(100ms);
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  TunnelOptions options = h.options(unused_local_port());
  options.subdomain = protocol::SubdomainIntent::prefer("mine");
  EngineRun run = h.run(options);
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  const std::string notice =
      fmt::format("  → Authenticating...\n  → `mine` from `default_subdomain` in {} was not available — using the "
                  "assigned address\n\n  Tunnel Status:  online\n",
                  config_path_label(config_path()));
  auto at = run.stderr_text.find(notice);
  ASSERT_NE(at, std::string::npos) << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("was not available", at + notice.size()), std::string::npos)
      << "the resumed name was given: no notice the second time";
  auto sent = relay.authenticates();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].subdomain_intent, protocol::SubdomainIntent::prefer("mine"));
  EXPECT_EQ(sent[1].subdomain_intent, protocol::SubdomainIntent::resume("other-9a"));
}

TEST(EngineBanner, UnavailableProjectFromTheConfigurationIsRepickedOnce) {
  struct Case {
    const char* name;
    std::optional<ProjectChoice> choice;
  };
  const Case cases[] = {
      {"picked", ProjectChoice{"team-y", ProjectSource::Picked}},
      {"nothing chosen", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    int repicks = 0;
    h.hooks().repick_project = [&](const TunnelOptions&) -> asio::awaitable<std::optional<ProjectChoice>> {
      ++repicks;
      co_return c.choice;
    };
    RelayScript online = online_then_ctrl_c(h, auth_success("app"));
    auto& relay = h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
      if (s.index() == 0) {
        (void)co_await s.read_authenticate();
        protocol::Message refusal = protocol::AuthError{"project_unavailable: team-x is archived", false};
        (void)co_await s.answer(refusal);
        co_await s.closed();
        co_return;
      }
      co_await online(s);
    });
    TunnelOptions options = h.options(unused_local_port());
    options.project = "team-x";
    options.project_source = ProjectSource::Config;
    options.interactive = true;
    EngineRun run = h.run(options);
    ASSERT_TRUE(run.end.ok()) << run.end.error().message();
    EXPECT_EQ(repicks, 1);
    EXPECT_NE(run.stderr_text.find("  → Authenticating...\n\n  ⚠ team-x is archived\n"), std::string::npos)
        << run.stderr_text;
    auto sent = relay.authenticates();
    if (c.choice) {
      EXPECT_FALSE(run.end->exit_status);
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].project, "team-x");
      EXPECT_EQ(sent[1].project, "team-y");
      EXPECT_NE(run.stderr_text.find("Tunnel Status:  online"), std::string::npos);
    } else {
      EXPECT_EQ(run.end->exit_status, 1);
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_TRUE(run.stderr_text.ends_with(
          "\n  ⚠ team-x is archived\n\n  ✗ team-x is archived\n"
          "  → Choose another with `tevla project`, or pass --project.\n\n"))
          << run.stderr_text;
    }
  }
}

}  // namespace
}  // namespace tevla::testing
