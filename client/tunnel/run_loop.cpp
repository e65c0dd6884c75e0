/*
 * Drives sessions in a loop until one ends for good or reconnecting is given up. Each pass hands
 * run_session the same options and RunState and matches the SessionEnd it returns: with
 * auto_reconnect on, a lost session or a retryable refusal goes through reconnect_backoff, a
 * successful project re-pick starts the next session at once, and the other endings return a
 * TunnelRunEnd. The attempt counter and the last online time in RunState link one pass to the
 * next. Ending the process is left to run_tunnel, so run_tunnel_to_end can be awaited by a caller
 * that has to go on running.
 */
#include "client/tunnel/run_loop.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "client/process_exit.h"
#include "client/project/stdin_line.h"
#include "client/runtime.h"
#include "client/tunnel/relay_connection.h"
#include "client/tunnel/session.h"
#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "client/ui/style.h"
#include "client/update/self_update.h"
#include "client/update/update_hint.h"
#include "client/version.h"
#include "tevla/build_settings.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tevla {

namespace asio = boost::asio;

namespace {

// Searched for anywhere in a refusal's reason, and the text after it is what the user sees;
// `kTooOldPrefix` counts only at the very start.
constexpr std::string_view kProjectMarker = "project_unavailable:";
constexpr std::string_view kTooOldPrefix = "client_too_old:";
constexpr std::chrono::seconds kLongSession{60};
constexpr std::chrono::seconds kLongestBackoff{30};
constexpr int kInspectorPortsTried = 10;


void write(std::string_view text) { ui::write_stderr(text); }

// "  " symbol " " text "\n", each already styled.
void line(std::string_view symbol, ui::Style symbol_style, std::string_view text, ui::Style text_style) {
  write(ui::format_message_line(symbol, symbol_style, text, text_style, ui::colour_enabled()));
}

std::string_view trim(std::string_view text) {
  // The cast matters: std::isspace is undefined for a negative char, which bytes of UTF-8 text can
  // be.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const ui::Style kBoldRed = ui::bold(ui::Colour::Red);

void print_version_header() {
  write(fmt::format("\n  {} {}\n\n", ui::styled("tevla", ui::kBold), ui::styled(fmt::format("v{}", kVersion), ui::kDim)));
}

// Binds on the loopback address only, trying ports upward from `inspect_port`: 4040 tries 4040 to
// 4049. Returns the inspector's URL, or none when it isn't wanted or no port could be bound; the
// tunnel runs on in either case.
std::optional<std::string> start_inspector(const TunnelOptions& options, const ShutdownSignal& shutdown,
                                           const TunnelRunHooks& hooks, const asio::any_io_executor& executor) {
  if (!options.capture || !options.inspect || !hooks.serve_inspector) return std::nullopt;
  for (int offset = 0; offset < kInspectorPortsTried; ++offset) {
    const int port = options.inspect_port + offset;
    // Near the top of the range there are fewer tries: 65530 gives six, up to 65535, and the cast
    // below never wraps.
    if (port > 65535) break;
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
    acceptor.open(at.protocol(), ec);
    // Connections the last run's inspector closed linger in TIME_WAIT for a minute; without this
    // a restarted tevla would move to the next port. A port someone listens on stays refused.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Going on destroys this acceptor and closes its socket; the next port gets a new one.
    if (ec) continue;
    auto bound = acceptor.local_endpoint(ec);
    if (ec) break;
    // The socket is listening before it is handed over, so a browser that opens the URL at once is
    // queued, not refused.
    hooks.serve_inspector(std::move(acceptor), options.capture, options.port, shutdown);
    // The port is read back from the socket, so an `inspect_port` of 0 shows the port the system
    // picked.
    return fmt::format("http://127.0.0.1:{}", bound.port());
  }
  print_hint(fmt::format("inspector could not bind a port near {} — continuing without it", options.inspect_port));
  return std::nullopt;
}

void print_refusal(std::string_view reason) {
  write("\n");
  line("✗", kBoldRed, reason, ui::kRed);
  write("\n");
}

// The caller has checked that `reason` starts with `kTooOldPrefix`, which keeps the substr below
// in range.
TunnelRunEnd client_too_old(std::string_view reason) {
  write("\n");
  line("✗", kBoldRed, "CLI is too old", kBoldRed);
  write("  " + ui::styled(trim(reason.substr(kTooOldPrefix.size())), ui::kDim) + "\n\n");
  const UpdateHint hint = update_hint();
  line("→", ui::kCyan, fmt::format("Run `{}` to upgrade", hint.command), ui::kBold);
  if (hint.elevation_note) line("→", ui::kDim, *hint.elevation_note, ui::kDim);
  line("→", ui::kCyan, fmt::format("Or visit {}/download", build::kWebBaseUrl), ui::kDim);
  write("\n");
  return TunnelRunEnd{1};
}

// Asks only when standard input is a terminal and no elevation is needed; otherwise it prints the
// command to run. Each path ends the run: status 0 after a successful update, 1 after a refusal, a
// read error, a failed update or no question at all.
asio::awaitable<TunnelRunEnd> required_update(const SessionEnd::UpdateRequired& update, const TunnelRunHooks& hooks) {
  write("\n");
  line("⛔", ui::kRed, fmt::format("tevla {} is required to continue.", update.version), ui::kBold);
  const bool elevation = needs_elevation();
  const bool terminal = hooks.stdin_is_terminal ? hooks.stdin_is_terminal() : stdin_is_terminal();
  if (terminal && !elevation) {
    write("  " + ui::styled("→", ui::kCyan) + " Update now? [Y/n] ");
    // Not a conditional of two co_awaits: GCC 12 destroys the result of such an expression twice.
    StdinLine answer;
    if (hooks.read_line) {
      answer = co_await hooks.read_line();
    } else {
      answer = co_await read_stdin_line();
    }
    if (answer.failed) co_return TunnelRunEnd{1};  // a read error ends it without a further line
    // The end of input is a "no".
    const bool yes = answer.line && parse_yes_no(answer.line->size() + 1, *answer.line);
    if (!yes) {
      line("→", ui::kDim, fmt::format("Not updating. Run `{}` when ready.", update.command), ui::kPlain);
      write("\n");
      co_return TunnelRunEnd{1};
    }
    // Not a conditional of two co_awaits: GCC 12 destroys the result of such an expression twice.
    Result<UpdateOutcome> updated = Error("");
    if (hooks.self_update) {
      updated = co_await hooks.self_update();
    } else {
      updated = co_await self_update_outcome();
    }
    // Nothing newer on the release host: the required version is still missing, so this is no success.
    if (updated.ok() && updated.value() == UpdateOutcome::AlreadyUpToDate) {
      updated = Error(fmt::format("the release host offers nothing newer than v{}", kVersion));
    }
    if (updated.ok()) {
      write("\n");
      line("✓", ui::bold(ui::Colour::Green), fmt::format("Updated to v{}. Re-run your command.", update.version),
           ui::kPlain);
      write("\n");
      // The running process is still the old program, so the run ends here and the user starts the
      // command again.
      co_return TunnelRunEnd{0};
    }
    line("✗", ui::kRed, fmt::format("Update failed: {}", updated.error().message()), ui::kPlain);
    line("→", ui::kCyan, fmt::format("Try `{}` manually.", update.command), ui::kPlain);
    write("\n");
    co_return TunnelRunEnd{1};
  }
  line("→", ui::kCyan, fmt::format("Run `{}`, then retry.", update.command), ui::kPlain);
  if (elevation) line("→", ui::kDim, "This needs an elevated (Administrator) terminal.", ui::kDim);
  line("→", ui::kDim, "Or re-run with --skip-update-check to proceed anyway.", ui::kPlain);
  write("\n");
  co_return TunnelRunEnd{1};
}

}  // namespace

bool parse_yes_no(std::size_t bytes_read, std::string_view line) {
  // Must come before the trim: the end of input also leaves an empty text, which would otherwise
  // count as yes.
  if (bytes_read == 0) return false;
  std::string answer(trim(line));
  if (answer.empty()) return true;
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

asio::awaitable<BackoffOutcome> reconnect_backoff(std::optional<std::chrono::steady_clock::duration> last_online,
                                                  std::uint32_t& attempts, std::uint32_t max_attempts,
                                                  ShutdownSignal shutdown, const TunnelRunHooks& hooks) {
  // The cast drops fractions, so 59.9 s counts as 59 and is still a short session. A session
  // without an online time also adds to the count, so a relay that can't be reached uses up the
  // attempts.
  if (!last_online || std::chrono::duration_cast<std::chrono::seconds>(*last_online) < kLongSession) {
    ++attempts;
  } else {
    // Set to 1 and not 0, because the wait that follows is itself the first attempt of the new
    // series.
    attempts = 1;
  }
  // With a limit of 10 there are ten waits; the eleventh call in a row counts to 11 and gives up
  // without waiting.
  if (attempts > max_attempts) {
    line("✗", ui::kRed, fmt::format("Failed to reconnect after {} attempts", max_attempts), ui::kPlain);
    co_return BackoffOutcome::LimitReached;
  }
  // Doubles from one second: attempts 1 to 5 wait 1, 2, 4, 8 and 16 s, and from the sixth on 32 s
  // is cut to 30. Capping the shift at 5 keeps it in range for a large count, and `attempts` is at
  // least 1 here, so the subtraction can't wrap.
  const std::chrono::seconds delay =
      std::min<std::chrono::seconds>(std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(attempts - 1, 5)),
                                     kLongestBackoff);
  line("↻", ui::kYellow, fmt::format("Reconnecting in {}s... (attempt {}/{})", delay.count(), attempts, max_attempts),
       ui::kPlain);
  const bool stopped = hooks.backoff_sleep ? co_await hooks.backoff_sleep(shutdown, delay)
                                           : co_await sleep_or_shutdown(shutdown, delay);
  if (!stopped) co_return BackoffOutcome::Retry;
  write("\n");
  line("→", ui::kDim, "Cancelled", ui::kPlain);
  co_return BackoffOutcome::Cancelled;
}

asio::awaitable<Result<TunnelRunEnd>> run_tunnel_to_end(TunnelOptions options, TunnelRunHooks hooks) {
  auto relay = resolve_relay_address(options.server);
  if (!relay.ok()) co_return std::move(relay).error();
  print_version_header();

  // Settled first because the shutdown listener and the inspector below both start on this
  // executor. An executor set by the caller wins, then the pool's, then this coroutine's own.
  if (!hooks.session.task_executor) hooks.session.task_executor = pool_executor();
  if (!hooks.session.task_executor) hooks.session.task_executor = co_await asio::this_coro::executor;
  ShutdownSignal shutdown = hooks.shutdown ? *hooks.shutdown : spawn_shutdown_listener(hooks.session.task_executor);
  RunState state(shutdown);
  state.subdomain_intent = options.subdomain;
  state.inspector_url = start_inspector(options, shutdown, hooks, hooks.session.task_executor);

  for (;;) {
    // Cleared so that a session which fails before going online can't pass an earlier session's
    // long duration to the back-off, which would restart the count each time.
    state.last_online.reset();
    SessionEnd end = co_await run_session(*relay, options, state, state.attempts > 0, hooks.session);
    bool back_off = false;
    if (std::holds_alternative<SessionEnd::Stopped>(end.value)) {
      co_return TunnelRunEnd{};
    } else if (std::holds_alternative<SessionEnd::Lost>(end.value)) {
      if (!options.auto_reconnect) {
        line("→", ui::kDim, "Not reconnecting: auto_reconnect is off in ~/.tevla/config.yaml.", ui::kDim);
        co_return TunnelRunEnd{};
      }
      back_off = true;
    } else if (auto* refused = std::get_if<SessionEnd::Refused>(&end.value)) {
      const std::string_view reason = refused->reason;
      // Checked before the reason's text, so a retryable refusal is retried even if it carries one
      // of the markers. With auto_reconnect off it falls through to the text checks below.
      if (refused->retryable && options.auto_reconnect) {
        write("\n");
        line("✗", kBoldRed, reason, ui::kRed);
        line("→", ui::kDim, "Server-side problem — retrying.", ui::kDim);
        back_off = true;
      } else if (auto marker = reason.find(kProjectMarker); marker != std::string_view::npos) {
        const std::string message(trim(reason.substr(marker + kProjectMarker.size())));
        // A re-pick is offered only for a project from the configuration, with a user at the
        // terminal and before the run was ever online. One given by --project is never replaced,
        // and a tunnel that has been online doesn't stop to ask.
        const bool allowed = options.project_source == ProjectSource::Config && options.interactive &&
                             !state.online_before && hooks.repick_project;
        if (allowed) {
          write("\n");
          print_warning(message);
          if (auto choice = co_await hooks.repick_project(options)) {
            options.project = choice->slug;
            options.project_source = choice->source;
            // Goes straight to the next session with the new project: no wait, and the attempt
            // isn't counted. The new `project_source` decides whether another refusal may ask
            // again.
            continue;
          }
        }
        write("\n");
        line("✗", kBoldRed, message, ui::kRed);
        line("→", ui::kDim, "Choose another with `tevla project`, or pass --project.", ui::kDim);
        write("\n");
        co_return TunnelRunEnd{1};
      } else if (reason.starts_with(kTooOldPrefix)) {
        co_return client_too_old(reason);
      } else {
        print_refusal(reason);
        co_return TunnelRunEnd{1};
      }
    } else if (auto* closed = std::get_if<SessionEnd::ServerClosed>(&end.value)) {
      write("\n");
      line("⛔", ui::kRed, closed->reason, ui::kBold);
      line("→", ui::kDim, "Run `tevla http <port>` to start a new tunnel.", ui::kDim);
      write("\n");
      co_return TunnelRunEnd{};
    } else if (auto* update = std::get_if<SessionEnd::UpdateRequired>(&end.value)) {
      co_return co_await required_update(*update, hooks);
    }
    if (back_off) {
      // The attempt count is passed by reference and stays in `state`, so it grows over
      // consecutive failures and also selects the "Reconnecting to" wording of the next session.
      switch (co_await reconnect_backoff(state.last_online, state.attempts, state.max_attempts, shutdown, hooks)) {
        case BackoffOutcome::Retry: break;
        case BackoffOutcome::Cancelled: co_return TunnelRunEnd{};
        case BackoffOutcome::LimitReached: co_return TunnelRunEnd{1};
      }
    }
  }
}

asio::awaitable<Status> run_tunnel(TunnelOptions options, TunnelRunHooks hooks) {
  auto end = co_await run_tunnel_to_end(std::move(options), std::move(hooks));
  if (!end.ok()) co_return std::move(end).error();
  // Tests whether a status is present, not its value: a status of 0, as after an update, ends the
  // process too, while a normal return goes back to the caller.
  if (end->exit_status) exit_process(*end->exit_status);
  co_return ok_status();
}

}  // namespace tevla
