// Pure parts of the tunnel engine: answers, reason texts, address notices, notice keys, update
// offers, banner layout and the back-off's counting.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>

#include "client/tunnel/banner.h"
#include "client/tunnel/event_loop.h"
#include "client/tunnel/run_loop.h"
#include "client/tunnel/session.h"
#include "tevla/build_settings.h"

namespace tevla {
namespace {

using namespace std::chrono_literals;

// The byte count is passed beside the text because the text alone cannot tell a bare Enter from
// the end of input. {1, ""} is an empty answer with its line ending and means yes, while {0, ""}
// means nothing was read and gives no.
TEST(ParseYesNo, Answers) {
  struct Case {
    std::size_t bytes;
    const char* line;
    bool yes;
  };
  // The counts include the line ending that the text no longer has: "yes" is 3 letters and is
  // passed with 4. Blanks around the answer and letter case are ignored, but "yep" shows that a
  // mere prefix match is not accepted.
  const Case cases[] = {{2, "y", true},   {2, "Y", true},    {4, "yes", true},  {4, "YES", true},
                        {8, "  yes  ", true}, {1, "", true},  {2, "n", false},   {3, "no", false},
                        {4, "yep", false}, {0, "", false}};
  for (const Case& c : cases) EXPECT_EQ(parse_yes_no(c.bytes, c.line), c.yes) << "'" << c.line << "' " << c.bytes;
}

// Application codes 2 and 3 have sentences of their own. Another code or close kind falls back to
// "Connection lost" with the close's own text in brackets, and no close reason at all gives the
// bare phrase.
TEST(DisconnectReasonText, ByCloseKindAndCode) {
  using Kind = quic::CloseReason::Kind;
  EXPECT_EQ(disconnect_reason_text(std::nullopt), "Connection lost");
  EXPECT_EQ(disconnect_reason_text(quic::CloseReason{Kind::Application, 2, "x", true}),
            "This address reached its 24-hour limit. Reconnecting with a new one");
  EXPECT_EQ(disconnect_reason_text(quic::CloseReason{Kind::Application, 3, "x", true}),
            "The relay is restarting. Reconnecting");
  const quic::CloseReason other{Kind::Application, 7, "x", true};
  // The expected text is built from text() itself, so this test fixes the wrapping and leaves the
  // wording of the close reason free to change.
  EXPECT_EQ(disconnect_reason_text(other), "Connection lost (" + other.text() + ")");
  const quic::CloseReason idle{Kind::IdleTimeout, 0, "", false};
  EXPECT_EQ(disconnect_reason_text(idle), "Connection lost (" + idle.text() + ")");
}

// The intent decides whether a different address is worth a notice. A preferred or resumed name
// that comes back changed gets one, each with its own wording, and the same name back gives
// nullopt. Claim and assign give nullopt here even when the names differ or none was asked for.
TEST(AddressNotice, OnlyWhenAPreferredOrResumedNameWasNotGiven) {
  using protocol::SubdomainIntent;
  // The third argument is the config path and is quoted in the text for a preferred name. The
  // resume wording does not use it, so the later cases can pass a dummy "p".
  EXPECT_EQ(address_notice(SubdomainIntent::prefer("blue"), "blue-7f2a", "/h/.tevla/config.yaml"),
            "`blue` from `default_subdomain` in /h/.tevla/config.yaml was not available — using the assigned address");
  EXPECT_EQ(address_notice(SubdomainIntent::prefer("blue"), "blue", "p"), std::nullopt);
  EXPECT_EQ(address_notice(SubdomainIntent::resume("blue-7f2a"), "green-1", "p"), "Previous address blue-7f2a was no longer available");
  EXPECT_EQ(address_notice(SubdomainIntent::resume("a"), "a", "p"), std::nullopt);
  EXPECT_EQ(address_notice(SubdomainIntent::claim("api"), "other", "p"), std::nullopt);
  EXPECT_EQ(address_notice(SubdomainIntent::assign(), "x", "p"), std::nullopt);
}

TEST(Authenticate, CarriesTheOptionsAndIntent) {
  TunnelOptions options;
  options.api_key = "k";
  options.port = 11434;
  options.ai = true;
  options.ai_token = "tok";
  // A claimed name travels in the subdomain field, and the ai option both switches the tunnel kind
  // and fills the nested ai part with the token.
  auto request = build_authenticate(options, protocol::SubdomainIntent::claim("api"));
  EXPECT_EQ(request.subdomain, "api");
  EXPECT_EQ(request.kind, protocol::TunnelKind::Ai);
  // This has to be an ASSERT, because the next line dereferences the optional and must not run
  // when it is empty.
  ASSERT_TRUE(request.ai);
  EXPECT_EQ(request.ai->token, "tok");
  EXPECT_EQ(request.capabilities, 2u);
  EXPECT_FALSE(request.project);
  // With an assign intent the subdomain stays unset, which is how the request differs from one
  // that names an address.
  EXPECT_FALSE(build_authenticate(options, protocol::SubdomainIntent::assign()).subdomain);
}

// What counts as a repeat depends on the kind. A second payment notice is dropped even with a new
// text, while operator notices are told apart by their text.
TEST(Notices, KeysFilterRepeatsPerRun) {
  using protocol::NoticeKind;
  using protocol::NoticeSeverity;
  // The set is the memory of one run: new_notices reads it and adds to it, so it must outlive the
  // single calls and be passed to each of them.
  std::set<NoticeKey> seen;
  const std::vector<protocol::Notice> first{{NoticeKind::Payment, NoticeSeverity::Warn, "pay a"},
                                            {NoticeKind::Payment, NoticeSeverity::Warn, "pay b"},
                                            {NoticeKind::Operator, NoticeSeverity::Info, "op a"},
                                            {NoticeKind::Operator, NoticeSeverity::Info, "op b"}};
  auto shown = new_notices(first, seen);
  // Four notices go in and three come out in their original order: "pay b" falls away because "pay
  // a" in the same batch has already taken the payment key.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "pay a");
  EXPECT_EQ(shown[1].text, "op a");
  EXPECT_EQ(shown[2].text, "op b");
  const std::vector<protocol::Notice> later{{NoticeKind::Payment, NoticeSeverity::Warn, "pay c"},
                                            {NoticeKind::Operator, NoticeSeverity::Info, "op a"},
                                            {NoticeKind::AddressExpired, NoticeSeverity::Warn, "gone"}};
  // With the same set, "pay c" is dropped by its kind and "op a" by its text, so just the address
  // notice is left. A fresh set here would let all three through.
  shown = new_notices(later, seen);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "gone");
}

TEST(UpdateOffer, ShownOncePerVersion) {
  using protocol::UpdateStatus;
  // Holds the version last offered. note_update_offer compares against it and overwrites it when
  // it returns true, so the caller must keep it between offers.
  std::optional<std::string> last;
  protocol::ClientUpdate offer{"0.31.0", UpdateStatus::Available, {}, {}, {}};
  EXPECT_TRUE(note_update_offer(last, offer));
  EXPECT_FALSE(note_update_offer(last, offer));
  offer.latest = "0.31.1";
  EXPECT_TRUE(note_update_offer(last, offer));
  // An UpToDate status returns false before the version matters. The remembered value stays at
  // 0.31.1 although latest now says 0.32.0, as the last check confirms.
  offer.status = UpdateStatus::UpToDate;
  offer.latest = "0.32.0";
  EXPECT_FALSE(note_update_offer(last, offer));
  EXPECT_EQ(last, "0.31.1");
}

TEST(Banner, LabelsPaddedTo15InDimWithColourOn) {
  // "Forwarding:" has 11 characters, so 4 blanks fill it to 15. The padding sits inside the dim
  // sequence and one more blank follows the reset, so values start in the same column with colour
  // on or off.
  EXPECT_EQ(banner_line("Forwarding:", "x", true), "  \x1b[2mForwarding:    \x1b[0m x\n");
  EXPECT_EQ(banner_line("Forwarding:", "x", false), "  Forwarding:     x\n");
  protocol::AuthSuccess auth;
  auth.public_url = "http://a.localhost";
  // An ephemeral address adds the two lines below Forwarding, about the 24 hours and about keeping
  // an address.
  auth.ephemeral = true;
  TunnelOptions options;
  options.port = 1234;
  options.ai = true;
  options.ai_token = "t0k";
  // Marks the token as made for this session, which brings in the line asking the user to save it.
  options.token_generated = true;
  options.server = "127.0.0.1:1";
  const std::string text = format_banner_lines(auth, std::string("team-a"), false, options, std::nullopt, false);
  // Continuation lines are indented by 18 blanks: 2 in front, 15 for the label and 1 before the
  // value. The site address comes from the build settings, so a build with another site still
  // passes.
  EXPECT_EQ(text,
            "\n  Tunnel Status:  online\n"
            "  Project:        team-a (switch: tevla project)\n"
            "                  Using the default project team-a. Set one with `tevla project team-a`.\n"
            "  Forwarding:     http://a.localhost → http://localhost:1234\n"
            "                  temporary address: replaced after 24 hours, or when you restart tevla\n"
            "                  keep an address: " + std::string(build::kSiteUrl) + "/pricing\n"
            "\n  AI Model:       LM Studio → localhost:1234\n"
            "  Base URL:       http://a.localhost/v1\n"
            "  Token:          t0k\n"
            "                  generated for this session — save it, it will not be shown again\n"
            "  Auth:           Bearer token required on every request\n\n");
}

TEST(Backoff, CountsShortSessionsAndResetsAfterAMinuteOnline) {
  struct Case {
    std::optional<std::chrono::steady_clock::duration> last_online;
    std::uint32_t attempts_before;
    std::uint32_t attempts_after;
    std::chrono::seconds delay;
  };
  // The count goes up first, then the wait doubles with it: attempt 1 waits 1s and attempt 4 waits
  // 8s. Attempt 7 would reach 64s but waits 30s, the ceiling. Being online for 60s resets the
  // count, so 7 becomes 1, while 59s is still a short session.
  const Case cases[] = {{std::nullopt, 0, 1, 1s}, {59s, 3, 4, 8s}, {60s, 7, 1, 1s}, {std::nullopt, 6, 7, 30s}};
  for (const Case& c : cases) {
    boost::asio::io_context ioc;
    ShutdownSender sender;
    TunnelRunHooks hooks;
    std::chrono::seconds waited{0};
    // Replaces the real sleep, so the test records the chosen delay and ends at once. Returning
    // false lets the back-off finish with Retry.
    hooks.backoff_sleep = [&](ShutdownSignal, std::chrono::seconds d) -> boost::asio::awaitable<bool> {
      waited = d;
      co_return false;
    };
    // Passed by reference and changed by the coroutine, so it must stay alive until the run below
    // has ended.
    std::uint32_t attempts = c.attempts_before;
    auto done = boost::asio::co_spawn(
        ioc, reconnect_backoff(c.last_online, attempts, 10, sender.subscribe(), hooks), boost::asio::use_future);
    // The coroutine makes progress only while the context runs. Calling done.get() before this
    // would block forever, since this thread is the one that drives it.
    ioc.run();
    EXPECT_EQ(done.get(), BackoffOutcome::Retry);
    EXPECT_EQ(attempts, c.attempts_after);
    EXPECT_EQ(waited, c.delay);
  }
}

}  // namespace
}  // namespace tevla
