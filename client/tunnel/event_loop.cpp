#include "client/tunnel/event_loop.h"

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
#include <array>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "client/local/forwarder.h"
#include "client/shutdown.h"
#include "client/ui/message_lines.h"
#include "client/ui/request_line.h"
#include "client/ui/stderr_writer.h"
#include "client/ui/style.h"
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

// A ServerDisconnect reason found by a notice reader, handed to the loop.
using DisconnectChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct BidiStream {
  Result<quic::Stream> stream;
};
struct UniStream {
  Result<quic::Stream> stream;
};
struct ShutdownEvent {};
struct ConnectionEnded {
  quic::CloseReason reason;
};
struct ServerDisconnectNotice {
  std::string reason;
};
using SessionEvent = std::variant<std::monostate, BidiStream, UniStream, ShutdownEvent, ConnectionEnded,
                                  ServerDisconnectNotice>;

asio::awaitable<SessionEvent> next_bidi(quic::Connection connection) {
  // Awaited into a local first: GCC 12 destroys temporaries of a co_await inside a braced
  // initializer twice.
  auto stream = co_await connection.accept_bidi();
  co_return BidiStream{std::move(stream)};
}
asio::awaitable<SessionEvent> next_uni(quic::Connection connection) {
  auto stream = co_await connection.accept_uni();
  co_return UniStream{std::move(stream)};
}
asio::awaitable<SessionEvent> next_shutdown(ShutdownSignal shutdown) {
  co_await wait_for_shutdown(shutdown);
  co_return ShutdownEvent{};
}
asio::awaitable<SessionEvent> next_close(quic::Connection connection) {
  auto reason = co_await connection.closed();
  co_return ConnectionEnded{std::move(reason)};
}
asio::awaitable<SessionEvent> next_server_disconnect(std::shared_ptr<DisconnectChannel> channel) {
  auto [ec, reason] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The channel only closes with the session; wait for the loop to cancel this one.
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::monostate{};
  }
  co_return ServerDisconnectNotice{std::move(reason)};
}

// Waits for the first of the session's events. The operands start in an order that begins at a
// random position, so that when several are ready none is always preferred. A losing accept is
// cancelled; the QUIC layer keeps its stream queued for the next pass.
asio::awaitable<SessionEvent> session_events(quic::Connection& connection, const ShutdownSignal& shutdown,
                                             const std::shared_ptr<DisconnectChannel>& disconnects,
                                             std::mt19937& random) {
  std::array<asio::awaitable<SessionEvent>, 4> ops{next_bidi(connection), next_uni(connection),
                                                   next_shutdown(shutdown), next_close(connection)};
  std::rotate(ops.begin(), ops.begin() + std::uniform_int_distribution<std::ptrdiff_t>(0, 3)(random), ops.end());
  auto won = co_await (std::move(ops[0]) || std::move(ops[1]) || std::move(ops[2]) || std::move(ops[3]) ||
                       next_server_disconnect(disconnects));
  co_return std::visit([](auto& event) -> SessionEvent { return std::move(event); }, won);
}

// Reads one relay notice stream, bounded in size and time, and acts on it: a RequestLog line is
// printed here, a ServerDisconnect goes to the loop. Anything else is dropped silently.
asio::awaitable<void> read_relay_notice(quic::Stream stream, bool log_requests,
                                        std::shared_ptr<DisconnectChannel> disconnects, std::chrono::seconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto read = co_await (stream.read_to_end(protocol::kRelayNoticeLimit) ||
                        deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() != 0) {
    stream.stop_sending();
    co_return;
  }
  auto& bytes = std::get<0>(read);
  if (!bytes.ok()) co_return;
  auto message = protocol::decode_message(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!message.ok()) co_return;
  if (const auto* log = message->get_if<protocol::RequestLog>()) {
    if (log_requests) print_request_line(log->method, log->path, log->status_code, log->latency_ms);
  } else if (const auto* bye = message->get_if<protocol::ServerDisconnect>()) {
    disconnects->try_send(boost::system::error_code{}, bye->reason);
  }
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
  auto disconnects = std::make_shared<DisconnectChannel>(ex, 1);
  std::mt19937 random{std::random_device{}()};
  SessionEnd end;
  bool lost = false;

  for (bool running = true; running;) {
    // A shutdown raised before this pass needs no race.
    SessionEvent event = ShutdownEvent{};
    if (!state.shutdown.fired()) event = co_await session_events(connection, state.shutdown, disconnects, random);
    if (auto* bidi = std::get_if<BidiStream>(&event)) {
      if (!bidi->stream.ok()) {
        log::debug(kLogTarget, "Failed to accept stream: {}", bidi->stream.error().message());
        end.value = SessionEnd::Lost{};
        lost = true;
        running = false;
        continue;
      }
      asio::co_spawn(tasks, forward_stream(std::move(*bidi->stream), options.port, state.local_down_warned, options.capture),
                     asio::detached);
    } else if (auto* uni = std::get_if<UniStream>(&event)) {
      if (!uni->stream.ok()) {
        end.value = SessionEnd::Lost{};
        lost = true;
        running = false;
        continue;
      }
      asio::co_spawn(ex, read_relay_notice(std::move(*uni->stream), options.log_requests, disconnects, env.timings.notice_read),
                     asio::detached);
    } else if (auto* bye = std::get_if<ServerDisconnectNotice>(&event)) {
      connection.close(0, "server-initiated disconnect");
      end.value = SessionEnd::ServerClosed{std::move(bye->reason)};
      running = false;
    } else if (std::holds_alternative<ShutdownEvent>(event)) {
      print_shutting_down();
      if (co_await disconnect_with_timeout(connection, tunnel_id, env.timings.disconnect)) {
        print_success("Tunnel disconnected gracefully");
      } else {
        print_warning("Server did not confirm the disconnect, the tunnel will close shortly");
      }
      connection.close(0, "client shutdown");
      end.value = SessionEnd::Stopped{};
      running = false;
    } else if (std::holds_alternative<ConnectionEnded>(event)) {
      end.value = SessionEnd::Lost{};
      lost = true;
      running = false;
    }
  }
  disconnects->close();
  if (lost) print_error(disconnect_reason_text(connection.close_reason()));
  state.last_online = std::chrono::steady_clock::now() - online_since;
  co_return end;
}

}  // namespace tevla
