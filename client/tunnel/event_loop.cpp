#include "client/tunnel/event_loop.h"

// GCC 12 with the sanitizers reports a false -Wmaybe-uninitialized for the event variant that
// closing the channel moves.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "client/local/forwarder.h"
#include "client/local/idle_heap_trim.h"
#include "client/shutdown.h"
#include "client/tunnel/relay_close.h"
#include "client/ui/message_lines.h"
#include "client/ui/line_queue.h"
#include "client/ui/request_line.h"
#include "client/ui/stderr_writer.h"
#include "client/ui/style.h"
#include "common/io/read_deadline.h"
#include "common/log.h"
#include "common/protocol/exchange.h"
#include "common/protocol/message.h"

namespace tevla {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "tevla::tunnel";
constexpr std::uint64_t kAddressLimitCode = 2;
constexpr std::uint64_t kRelayRestartCode = 3;

struct AcceptFailed {
  bool bidirectional;
  Error error;
};
struct ConnectionEnded {
  quic::CloseReason reason;
};
struct ServerDisconnectNotice {
  std::string reason;
};
// What ends a session, as the tasks beside the loop report it.
using SessionEvent = std::variant<std::monostate, AcceptFailed, ConnectionEnded, ServerDisconnectNotice>;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SessionEvent)>;

// Accepting runs in tasks of its own rather than in a race the loop restarts every pass: no
// accept is ever cancelled, so no stream can be lost between passes, and a stream never waits
// for the loop. Each task ends when the connection does (its accept fails).
asio::awaitable<void> accept_visitors(quic::Connection connection, asio::any_io_executor tasks, std::uint16_t port,
                                      LocalDownFlag local_down_warned, std::shared_ptr<CaptureStore> store,
                                      std::shared_ptr<EventChannel> events) {
  auto trim = IdleHeapTrim::create(tasks);
  for (;;) {
    auto stream = co_await connection.accept_bidi();
    if (!stream.ok()) {
      events->try_send(boost::system::error_code{}, AcceptFailed{true, std::move(stream).error()});
      co_return;
    }
    // Straight onto the stream's strand: one task per visitor, started without a hop.
    auto strand = stream->executor();
    if (!strand) continue;
    asio::co_spawn(strand, forward_stream(std::move(*stream), port, local_down_warned, store),
                   [ticket = trim->enter()](const std::exception_ptr&) {});
  }
}

// How a reader prints and bounds its notices.
struct NoticeReading {
  std::shared_ptr<ui::LineQueue> lines;  // none: request logging is off
  std::chrono::seconds limit;            // for one notice stream, from accept to end
};

asio::awaitable<void> read_relay_notice(quic::Stream stream, const NoticeReading& reading,
                                        std::shared_ptr<EventChannel> events, io::ReadDeadline& deadline);
std::optional<ui::RequestLineReport> act_on_notice(std::span<const std::uint8_t> bytes, const NoticeReading& reading,
                                                   EventChannel& events);

// A fixed number of these read the relay's notices, each one stream at a time. Notices not yet
// taken wait in the connection, where they hold the relay's stream credit: a relay that reports
// faster than lines can be printed is held back instead of growing a queue here. More than one
// reader, so a notice stream that never ends holds up only its own reader.
constexpr int kNoticeReaders = 4;
// Request lines waiting for the terminal; a reader waits once this many do. Room for more than
// one writer's rest at 50,000 lines a second, so a steady load never makes a reader wait.
constexpr std::size_t kWaitingLines = 1024;
static_assert(kNoticeReaders + 2 < 16, "the event channel holds every task's report");

asio::awaitable<void> read_notices(quic::Connection connection, NoticeReading reading,
                                   std::shared_ptr<EventChannel> events) {
  // One deadline for all of this reader's notices: arming it for each only stores a time, where
  // a timer of each notice's own cost a timer update and a cancelled wait per request line.
  io::ReadDeadline deadline(co_await asio::this_coro::executor);
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream.ok()) {
      events->try_send(boost::system::error_code{}, AcceptFailed{false, std::move(stream).error()});
      co_return;
    }
    // A notice usually comes whole in one packet: it is acted on here and now, with no read to
    // wait for and so no deadline. The stream is let go of once its line is queued.
    if (auto whole = stream->try_read_to_end_now(protocol::kRelayNoticeLimit)) {
      if (auto waiting = act_on_notice(*whole, reading, *events)) co_await reading.lines->print(std::move(*waiting));
      continue;
    }
    co_await read_relay_notice(std::move(*stream), reading, events, deadline);
  }
}

asio::awaitable<void> watch_close(quic::Connection connection, std::shared_ptr<EventChannel> events) {
  auto reason = co_await connection.closed();
  events->try_send(boost::system::error_code{}, ConnectionEnded{std::move(reason)});
}

// The first of the shutdown signal and the events of the tasks beside the loop; none for the
// shutdown.
asio::awaitable<std::optional<SessionEvent>> next_event(const ShutdownSignal& shutdown, EventChannel& events) {
  if (shutdown.fired()) co_return std::nullopt;
  auto won = co_await (wait_for_shutdown(shutdown) || events.async_receive(asio::as_tuple(asio::use_awaitable)));
  if (won.index() == 0) co_return std::nullopt;
  auto [ec, event] = std::move(std::get<1>(won));
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

// Reads one relay notice stream whose bytes are still coming, bounded in size and time, and acts
// on it.
asio::awaitable<void> read_relay_notice(quic::Stream stream, const NoticeReading& reading,
                                        std::shared_ptr<EventChannel> events, io::ReadDeadline& deadline) {
  // The deadline ends a read that takes too long by stopping the stream, which fails the read.
  // A race of the two (awaitable operators) cost two task frames per request line.
  deadline.arm(std::chrono::steady_clock::now() + reading.limit);
  deadline.slot().assign([stream](asio::cancellation_type) mutable { stream.stop_sending(); });
  auto bytes = co_await stream.read_to_end(protocol::kRelayNoticeLimit);
  deadline.slot().clear();  // lets the stream go
  deadline.disarm();
  if (!bytes.ok()) co_return;
  if (auto waiting = act_on_notice(*bytes, reading, *events)) co_await reading.lines->print(std::move(*waiting));
}

// Acts on a whole notice: a RequestLog line is queued for the terminal (none without `lines`:
// request logging is off), a ServerDisconnect goes to the loop, anything else is dropped
// silently. Returns the request line still to print where the queue had no room: the caller
// waits for room with it, holding the notice's stream.
std::optional<ui::RequestLineReport> act_on_notice(std::span<const std::uint8_t> bytes, const NoticeReading& reading,
                                                   EventChannel& events) {
  auto message = protocol::decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!message.ok()) return std::nullopt;
  if (auto* log = message->get_if<protocol::RequestLog>()) {
    if (!reading.lines) return std::nullopt;
    ui::RequestLineReport report{std::time(nullptr), std::move(log->method), std::move(log->path), log->status_code,
                                 log->latency_ms};
    if (reading.lines->try_push(report)) return std::nullopt;
    return report;
  }
  if (const auto* bye = message->get_if<protocol::ServerDisconnect>()) {
    events.try_send(boost::system::error_code{}, ServerDisconnectNotice{bye->reason});
  }
  return std::nullopt;
}

void print_shutting_down() {
  ui::write_stderr("\n" + ui::format_message_line("→", ui::kYellow, "Shutting down tunnel...", ui::kPlain,
                                                  ui::colour_enabled()));
}

}  // namespace

std::string disconnect_reason_text(const std::optional<quic::CloseReason>& reason) {
  if (!reason) return "Connection lost";
  if (reason->kind == quic::CloseReason::Kind::Application && reason->by_peer) {
    if (reason->code == kAddressLimitCode) return "This address reached its 24-hour limit. Reconnecting with a new one";
    if (reason->code == kRelayRestartCode) return "The relay is restarting. Reconnecting";
  }
  return fmt::format("Connection lost ({})", reason->text());
}

asio::awaitable<bool> graceful_disconnect(quic::Connection connection, std::string tunnel_id) {
  auto stream = co_await connection.open_bidi();
  if (!stream.ok()) {
    log::debug(kLogTarget, "Disconnect stream not opened: {}", stream.error().message());
    co_return false;
  }
  protocol::Message disconnect = protocol::Disconnect{std::move(tunnel_id)};
  const std::string request = protocol::serialize_message(disconnect);
  Status sent = co_await stream->write(asio::buffer(request), /*fin=*/true);
  if (!sent.ok()) {
    log::debug(kLogTarget, "Disconnect not sent: {}", sent.error().message());
    co_return false;
  }
  auto answer = co_await stream->read_to_end(protocol::kDisconnectAnswerLimit);
  if (!answer.ok()) {
    log::debug(kLogTarget, "Disconnect answer not read: {}", answer.error().message());
    co_return false;
  }
  auto message = protocol::decode_message(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
  co_return message.ok() && message->is<protocol::DisconnectAck>();
}

asio::awaitable<bool> disconnect_with_timeout(quic::Connection connection, std::string tunnel_id,
                                              std::chrono::seconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (graceful_disconnect(std::move(connection), std::move(tunnel_id)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<SessionEnd> run_event_loop(quic::Connection connection, std::string tunnel_id,
                                           std::chrono::steady_clock::time_point online_since,
                                           const TunnelOptions& options, RunState& state, const SessionEnv& env) {
  auto ex = co_await asio::this_coro::executor;
  auto tasks = env.task_executor ? env.task_executor : ex;
  // Room for every task's one report, so a report never waits for the loop.
  auto events = std::make_shared<EventChannel>(ex, 16);
  asio::co_spawn(ex, accept_visitors(connection, tasks, options.port, state.local_down_warned, options.capture, events),
                 asio::detached);
  NoticeReading reading{
      options.log_requests ? std::make_shared<ui::LineQueue>(kWaitingLines, ui::stderr_is_terminal()) : nullptr,
      env.timings.notice_read};
  // On the connection's strand, where a notice already received is read without a scheduler pass.
  for (int i = 0; i < kNoticeReaders; ++i) {
    asio::co_spawn(connection.executor(), read_notices(connection, reading, events), asio::detached);
  }
  asio::co_spawn(ex, watch_close(connection, events), asio::detached);

  SessionEnd end;
  bool lost = false;
  std::optional<SessionEvent> event = co_await next_event(state.shutdown, *events);
  // The loop watches nothing else now: request lines already queued go out before the session's
  // last lines, and notices read from here on print none.
  if (reading.lines) reading.lines->finish();
  if (!event) {
    print_shutting_down();
    if (co_await disconnect_with_timeout(connection, tunnel_id, env.timings.disconnect)) {
      print_success("Tunnel disconnected gracefully");
    } else {
      print_warning("Server did not confirm the disconnect, the tunnel will close shortly");
    }
    co_await close_relay_connection(connection, "client shutdown");
    end.value = SessionEnd::Stopped{};
  } else if (auto* bye = std::get_if<ServerDisconnectNotice>(&*event)) {
    co_await close_relay_connection(connection, "server-initiated disconnect");
    end.value = SessionEnd::ServerClosed{std::move(bye->reason)};
  } else {
    if (auto* failed = std::get_if<AcceptFailed>(&*event); failed && failed->bidirectional) {
      log::debug(kLogTarget, "Failed to accept stream: {}", failed->error.message());
    }
    end.value = SessionEnd::Lost{};
    lost = true;
  }
  events->close();
  if (lost) {
    print_error(disconnect_reason_text(connection.close_reason()));
    // What releasing the last handle would do; the accept tasks hold handles of their own.
    co_await close_relay_connection(connection, "");
  }
  state.last_online = std::chrono::steady_clock::now() - online_since;
  co_return end;
}

}  // namespace tevla
