/*
 * Carries one session from the connect to its end and reports that end as a SessionEnd.
 * run_session connects, sends a request built from the options and the current subdomain intent,
 * and sorts the answer: none that can be used gives Lost, an AuthError or an unexpected message
 * gives Refused, and AuthSuccess goes on to go_online. That step updates the options and state,
 * prints the banner, and enters the event loop or ends for a required update. Connect and
 * authentication failures are printed here, while a refusal's text is left to the caller. The
 * address and project adopted here shape the next session's request.
 */
#include "client/tunnel/session.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "client/tunnel/banner.h"
#include "client/tunnel/event_loop.h"
#include "client/tunnel/relay_close.h"
#include "client/tunnel/relay_connection.h"
#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "client/ui/style.h"
#include "client/update/update_hint.h"
#include "client/version.h"
#include "common/config/config_path.h"
#include "common/protocol/exchange.h"

namespace tevla {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kCapabilities = 2;

void print_line(std::string_view symbol, ui::Style symbol_style, std::string_view text, ui::Style text_style) {
  ui::write_stderr(ui::format_message_line(symbol, symbol_style, text, text_style, ui::colour_enabled()));
}

// A line under a red cross: five spaces, then the text as given (already styled).
void print_detail(std::string_view text) { ui::write_stderr(fmt::format("     {}\n", text)); }

// A case-sensitive search of the error text, since the handshake stage covers more than
// certificates. The verifier's "server certificate does not match a known pin" is found by
// "certificate".
bool names_certificate_failure(std::string_view text) {
  return text.find("certificate") != std::string_view::npos || text.find("pin") != std::string_view::npos ||
         text.find("handshake") != std::string_view::npos;
}

// Prints the failure and changes nothing; the caller ends the session as Lost whatever the kind.
// `limit` should be the one the connect ran with, as the timeout texts quote it.
void report_connect_failure(const RelayConnectError& error, const TunnelOptions& options, bool connected_before,
                            std::chrono::seconds limit) {
  // The whole chain: the outermost text alone ("cannot reach the server") hides the system's reason.
  const std::string cause = error.cause() ? error.cause()->chain_text() : std::string();
  switch (error.kind()) {
    case RelayConnectError::Kind::Endpoint:
      print_error(fmt::format("Failed to create QUIC endpoint: {}", cause));
      return;
    case RelayConnectError::Kind::Tls:
      print_error(fmt::format("TLS configuration error: {}", cause));
      return;
    case RelayConnectError::Kind::Start:
      print_error(fmt::format("Connection failed: {}", cause));
      return;
    case RelayConnectError::Kind::Handshake:
      if (names_certificate_failure(cause)) {
        print_error("Server certificate not recognized.");
        print_detail("Your CLI may be out of date — run " + ui::styled("tevla update", ui::kCyan) + ".");
        if (needs_elevation()) print_detail(ui::styled("This needs an elevated (Administrator) terminal.", ui::kDim));
      } else {
        print_error(fmt::format("Connection failed: {}", cause));
      }
      return;
    case RelayConnectError::Kind::Timeout:
      // An earlier connection in this run shows that UDP got through to the relay, so the firewall
      // hint is kept for a run that has never connected.
      if (connected_before) {
        print_error(fmt::format("Server stopped responding (no reply within {}s)", limit.count()));
      } else {
        print_error(fmt::format("Could not reach {} within {}s", options.server, limit.count()));
        print_detail(ui::styled("tevla uses QUIC over UDP 4433 — a firewall blocking UDP is the usual cause.", ui::kDim));
      }
      return;
  }
}

struct AuthAnswer {
  std::optional<protocol::Message> message;  // none: the failure was printed
};

// Sends the request on a new stream, finishes the sending side to mark the request's end, and
// reads the answer up to the end of the stream or a size limit. On failure it prints the reason
// and returns an empty AuthAnswer; the connection stays open, and closing it is the caller's task.
asio::awaitable<AuthAnswer> authenticate(quic::Connection& connection, protocol::Authenticate request,
                                         std::chrono::seconds answer_limit) {
  auto control = co_await connection.open_bidi();
  if (!control.ok()) {
    print_error(fmt::format("Failed to open control stream: {}", control.error().message()));
    co_return AuthAnswer{};
  }
  print_line("→", ui::kDim, "Authenticating...", ui::kPlain);
  const std::string bytes = protocol::serialize_message(request);
  Status sent = co_await control->write(asio::buffer(bytes));
  if (!sent.ok()) {
    print_error(fmt::format("Auth send failed: {}", sent.error().message()));
    co_return AuthAnswer{};
  }
  (void)co_await control->finish();

  // Started after the request is sent, so the limit covers the wait for the answer and not the
  // opening of the stream or the write.
  asio::steady_timer deadline(co_await asio::this_coro::executor, answer_limit);
  auto read = co_await (control->read_to_end(protocol::kAuthenticationAnswerLimit) ||
                        deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index tells which operation finished first: 0 is the read, 1 the timer. When the timer
  // wins, the read is cancelled and there is no answer to look at.
  if (read.index() != 0) {
    print_error(fmt::format("Server accepted the connection but did not answer within {}s", answer_limit.count()));
    co_return AuthAnswer{};
  }
  auto& answer = std::get<0>(read);
  if (!answer.ok()) {
    print_error(fmt::format("Auth response failed: {}", answer.error().message()));
    co_return AuthAnswer{};
  }
  auto message = protocol::decode_message(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
  if (!message.ok()) {
    print_error(fmt::format("Invalid auth response: {}", message.error().message()));
    co_return AuthAnswer{};
  }
  co_return AuthAnswer{std::move(*message)};
}

// Adopts what AuthSuccess says, prints the banner, then ends for a required update or runs the
// event loop.
asio::awaitable<SessionEnd> go_online(quic::Connection connection, const protocol::AuthSuccess& success_ref,
                                      TunnelOptions& options, RunState& state, const SessionEnv& env) {
  // The message belongs to the AuthAnswer in run_session's frame, which stays alive while that
  // coroutine awaits this one, so the pointer holds through the whole session.
  const protocol::AuthSuccess* success = &success_ref;
  // Copied before the state is overwritten below: address_notice has to compare the assigned name
  // with what was asked for, not with the new Resume intent.
  const protocol::SubdomainIntent intent_sent = state.subdomain_intent;
  const auto online_since = std::chrono::steady_clock::now();
  // Read before the flag is set, so the banner can tell the run's first time online from a
  // reconnect.
  const bool was_online_before = state.online_before;
  state.online_before = true;
  // Adopts the relay's project only when none was set, so later sessions ask for that same project
  // even if the account's default changes meanwhile. The banner shows the relay's answer first and
  // falls back to the option.
  if (!options.project && success->project) options.project = success->project;
  const std::optional<std::string> shown_project = success->project ? success->project : options.project;
  if (auto notice = address_notice(intent_sent, success->subdomain, config_path_label(config_path()))) {
    print_line("→", ui::kYellow, *notice, ui::kDim);
  }
  // From here on the run asks for the address it was given: assigned "demo", the next session
  // sends Resume for "demo", whatever the first request was.
  state.subdomain_intent = protocol::SubdomainIntent::resume(success->subdomain);

  BannerOutcome banner = print_session_banner(*success, shown_project, was_online_before, options, state);
  if (banner.refused) {
    // The disconnect goes first, as it needs the connection still open. A missing confirmation
    // only prints a warning, and the close below happens either way.
    if (!co_await disconnect_with_timeout(connection, success->tunnel_id, env.timings.disconnect)) {
      print_warning("Server did not confirm the disconnect, the slot frees on timeout");
    }
    co_await close_relay_connection(connection, "update required");
    // `client_update` is read without a check, so the banner may report `refused` only for an
    // AuthSuccess that has one.
    co_return SessionEnd{SessionEnd::UpdateRequired{success->client_update->latest, banner.hint.command}};
  }
  co_return co_await run_event_loop(connection, success->tunnel_id, online_since, options, state, env);
}

}  // namespace

// Built anew for each session, so it picks up the Resume intent and the project that an earlier
// session stored. The address is sent twice, as the plain requested name and as the full intent.
protocol::Authenticate build_authenticate(const TunnelOptions& options, const protocol::SubdomainIntent& intent) {
  protocol::Authenticate request;
  request.api_key = options.api_key;
  request.subdomain = intent.requested_name();
  request.subdomain_intent = intent;
  request.target_port = options.port;
  request.custom_headers = options.custom_headers;
  request.allowed_ips = options.allowed_ips;
  request.client_version = std::string(kVersion);
  request.kind = options.ai ? protocol::TunnelKind::Ai : protocol::TunnelKind::Http;
  // Depends on the token alone, not on `options.ai`, which sets only the tunnel kind above.
  if (options.ai_token) request.ai = protocol::AiConfig{*options.ai_token};
  request.basic_auth = options.basic_auth;
  request.capabilities = kCapabilities;
  request.project = options.project;
  return request;
}

// Returns a text only when a Prefer or Resume intent got another name: Prefer "demo" with "demo"
// assigned gives none, with "blue" assigned it gives the `default_subdomain` notice. Other kinds
// give none, even when the names differ.
std::optional<std::string> address_notice(const protocol::SubdomainIntent& intent_sent, std::string_view assigned,
                                          std::string_view config_path_text) {
  using Kind = protocol::SubdomainIntent::Kind;
  if (intent_sent.kind == Kind::Prefer && intent_sent.name != assigned) {
    return fmt::format("`{}` from `default_subdomain` in {} was not available — using the assigned address",
                       intent_sent.name, config_path_text);
  }
  if (intent_sent.kind == Kind::Resume && intent_sent.name != assigned) {
    return fmt::format("Previous address {} was no longer available", intent_sent.name);
  }
  return std::nullopt;
}

asio::awaitable<SessionEnd> run_session(asio::ip::udp::endpoint relay, TunnelOptions& options, RunState& state,
                                        bool reconnecting, const SessionEnv& env) {
  if (reconnecting) {
    print_line("↻", ui::kYellow, fmt::format("Reconnecting to {}...", options.server), ui::kPlain);
  } else {
    print_line("→", ui::kDim, fmt::format("Connecting to {}...", options.server), ui::kPlain);
  }

  std::vector<std::string> pins = env.relay_pins ? *env.relay_pins : built_in_relay_pins();
  RelayConnectResult connected = co_await connect_relay(relay, std::move(pins), env.timings.connect);
  if (!connected.ok()) {
    report_connect_failure(connected.error(), options, state.connected_before, env.timings.connect);
    co_return SessionEnd{SessionEnd::Lost{}};
  }
  // Set once the handshake succeeds, even if authentication then fails; `online_before` waits for
  // AuthSuccess. The two answer different questions: whether the relay was reached, and whether
  // the tunnel was ever up.
  state.connected_before = true;
  quic::Connection connection = std::move(connected).connection();

  protocol::Authenticate request = build_authenticate(options, state.subdomain_intent);
  AuthAnswer answer = co_await authenticate(connection, std::move(request), env.timings.auth_answer);
  // A session that ends here releases its connection (code 0, no reason), and waits until the
  // relay was told: the run may end the process next.
  if (!answer.message) {
    co_await close_relay_connection(std::move(connection), "");
    co_return SessionEnd{SessionEnd::Lost{}};
  }
  if (const auto* refusal = answer.message->get_if<protocol::AuthError>()) {
    co_await close_relay_connection(std::move(connection), "");
    // The reason is copied into the SessionEnd, because `refusal` points into `answer`, which is
    // destroyed when this coroutine returns.
    co_return SessionEnd{SessionEnd::Refused{refusal->reason, refusal->retryable}};
  }
  const auto* success = answer.message->get_if<protocol::AuthSuccess>();
  if (!success) {
    co_await close_relay_connection(std::move(connection), "");
    // Marked as not retryable, so the run loop doesn't back off and try again after an answer it
    // can't interpret.
    co_return SessionEnd{SessionEnd::Refused{std::string(protocol::kUnexpectedResponseText), false}};
  }

  co_return co_await go_online(std::move(connection), *success, options, state, env);
}

}  // namespace tevla
