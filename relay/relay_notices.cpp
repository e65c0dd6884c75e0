#include "relay/relay_notices.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>

#include "common/log.h"
#include "common/protocol/exchange.h"
#include "common/protocol/message.h"
#include "common/utf8.h"
#include "relay/message_fit.h"

namespace tevla::relay {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "tevla_relay::session";

// On `opened` when given (a stream already opened for it), else on a stream opened now.
asio::awaitable<Status> send_alone(quic::Connection connection, std::optional<quic::Stream> opened,
                                   protocol::Message message, bool unhurried) {
  if (!opened) {
    auto stream = co_await connection.open_uni();
    if (!stream.ok()) co_return std::move(stream).error();
    opened = std::move(*stream);
  }
  if (unhurried) opened->send_unhurried();
  const std::string bytes = protocol::serialize_message(message);
  co_return co_await opened->write(asio::buffer(bytes), /*fin=*/true);
}

// The client reads a notice as UTF-8 JSON of at most kRelayNoticeLimit bytes: a target that is
// not UTF-8 goes with U+FFFD for its broken bytes, and a report too long for a notice has its
// target cut, and its method too where the target alone is not enough. Without this the client
// drops the notice and prints no line for the request.
void fit_into_notice(protocol::RequestLog& log) {
  if (!utf8::is_valid(log.path)) log.path = utf8::lossy(log.path);
  // JSON escaping makes at most six bytes of one: texts this short always fit.
  constexpr std::size_t kRoomForTheRest = 128;
  if ((log.method.size() + log.path.size()) * 6 + kRoomForTheRest <= protocol::kRelayNoticeLimit) return;
  protocol::Message message = std::move(log);
  auto* cut = message.get_if<protocol::RequestLog>();
  cut_to_fit(message, cut->path, protocol::kRelayNoticeLimit);
  if (cut->path.empty()) cut_to_fit(message, cut->method, protocol::kRelayNoticeLimit);
  log = std::move(*cut);
}

}  // namespace

void send_request_log(asio::any_io_executor executor, const std::shared_ptr<Tunnel>& tunnel, ExchangeReport report) {
  if (tunnel->reports_in_flight.fetch_add(1) >= kMaxReportsInFlight) {
    tunnel->reports_in_flight.fetch_sub(1);
    log::debug(kLog, "Request log for {} dropped: the client is not reading them", tunnel->name);
    return;
  }
  protocol::RequestLog log{std::move(report.method), std::move(report.path), report.status, report.latency_ms};
  fit_into_notice(log);
  protocol::Message message = std::move(log);
  // Called on the connection's strand with stream credit and buffer room (the usual case), the
  // report is buffered here and now: a task of its own costs a frame, a scheduler pass and more
  // than the report itself.
  // Unhurried: it rides with the next request or acknowledgement to the client instead of
  // costing it a datagram and a wake-up of its own.
  std::optional<quic::Stream> opened = tunnel->connection.try_open_uni_now();
  if (opened) {
    opened->send_unhurried();
    const std::string bytes = protocol::serialize_message(message);
    if (opened->try_write_now(asio::buffer(bytes), /*fin=*/true)) {
      tunnel->reports_in_flight.fetch_sub(1);
      return;
    }
  }
  asio::co_spawn(
      executor,
      [tunnel, opened = std::move(opened), message = std::move(message)]() -> asio::awaitable<void> {
        protocol::Message copy = message;
        Status sent = co_await send_alone(tunnel->connection, opened, std::move(copy), /*unhurried=*/true);
        if (!sent.ok()) log::debug(kLog, "Request log for {} not sent: {}", tunnel->name, sent.error().message());
        tunnel->reports_in_flight.fetch_sub(1);
      },
      asio::detached);
}

void send_server_disconnect(asio::any_io_executor executor, const std::shared_ptr<Tunnel>& tunnel, std::string reason,
                            std::chrono::milliseconds grace) {
  asio::co_spawn(
      executor,
      [tunnel, reason = std::move(reason), grace]() -> asio::awaitable<void> {
        protocol::Message message = protocol::ServerDisconnect{reason};
        Status sent = co_await send_alone(tunnel->connection, std::nullopt, std::move(message), /*unhurried=*/false);
        if (sent.ok()) {
          // The client's own close ends the grace period early.
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(co_await asio::this_coro::executor, grace);
          co_await (tunnel->connection.closed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        tunnel->connection.close(0, reason);
      },
      asio::detached);
}

}  // namespace tevla::relay
