#include "client/inspect/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <exception>

#include "client/inspect/router.h"
#include "client/inspect/security_headers.h"
#include "client/inspect/stop_requested.h"
#include "common/error.h"
#include "common/log.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tevla::inspect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "tevla::inspect";
// The API takes no request bodies; this only bounds what a client can make the server hold.
constexpr std::uint64_t kMaxRequestBody = 64 * 1024;
// A browser sends the page every cookie of localhost, whichever port set it: with a few local
// apps that outgrows the parser's default of 8 KiB, and the page would get 431 answers.
constexpr std::uint32_t kMaxRequestHead = 256 * 1024;
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Errors after which accepting goes on: a peer gone before accept, or descriptors or memory
// short for a moment (a pause keeps that from spinning).
bool accept_error_is_transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

http::status parse_error_status(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  return http::status::bad_request;
}

bool peer_went_away(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == http::error::partial_message;
}

asio::awaitable<void> answer_connection(tcp::socket& socket, const InspectorState& state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::flat_buffer buffer;
  while (!co_await stop_requested()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(kMaxRequestHead);
    auto [read_error, read] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    InspectorAnswer answer;
    bool keep_alive = false;
    if (read_error) {
      if (peer_went_away(read_error)) co_return;
      // A request the parser refuses: answer it and end the connection, its framing is lost.
      answer = plain_answer(parse_error_status(read_error));
      security_headers(answer);
    } else {
      const InspectorRequest request = parser.release();
      answer = co_await inspector_router(state, request);
      if (co_await stop_requested()) co_return;
      keep_alive = request.keep_alive();
    }
    answer.keep_alive(keep_alive);
    auto [write_error, written] = co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const InspectorState> state,
                                       ShutdownSignal stop) {
  try {
    co_await (answer_connection(socket, *state) || wait_for_shutdown(stop));
  } catch (const std::exception& failure) {
    log::debug(kLogTarget, "inspector connection failed: {}", failure.what());
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Open connections, counted on the server's strand so that it can wait for the last to end.
struct Connections {
  explicit Connections(const asio::any_io_executor& executor) : drained(executor) {}
  std::size_t open = 0;
  asio::steady_timer drained;
};

// Accepts until an error that is not transient (returned) or cancellation (success).
asio::awaitable<Status> accept_loop(tcp::acceptor& listener, std::shared_ptr<const InspectorState> state,
                                    ShutdownSignal stop, Connections& connections) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto server_strand = co_await asio::this_coro::executor;
  while (!co_await stop_requested()) {
    auto connection_strand = asio::make_strand(listener.get_executor());
    auto [ec, socket] = co_await listener.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return ok_status();
    if (ec && accept_error_is_transient(ec)) {
      log::debug(kLogTarget, "inspector accept failed, retrying: {}", ec.message());
      asio::steady_timer pause(server_strand, kAcceptRetryPause);
      auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (paused) co_return ok_status();
      continue;
    }
    if (ec) co_return Error::from_error_code(ec);
    ++connections.open;
    asio::co_spawn(connection_strand, serve_connection(std::move(socket), state, stop),
                   asio::bind_executor(server_strand, [&connections](std::exception_ptr) {
                     if (--connections.open == 0) connections.drained.cancel();
                   }));
  }
  co_return ok_status();
}

}  // namespace

asio::awaitable<void> serve_inspector(tcp::acceptor listener, std::shared_ptr<CaptureStore> store,
                                      std::uint16_t local_port, ShutdownSignal shutdown) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = std::make_shared<const InspectorState>(InspectorState{std::move(store), local_port});
  // The connections end when the run does or when the server fails, whichever comes first.
  ShutdownSender stop_connections;
  Connections connections(co_await asio::this_coro::executor);
  auto ended = co_await (accept_loop(listener, state, stop_connections.subscribe(), connections) ||
                         wait_for_shutdown(shutdown));
  if (ended.index() == 0 && !std::get<0>(ended).ok()) {
    log::debug(kLogTarget, "inspector server stopped: {}", std::get<0>(ended).error().message());
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  stop_connections.raise();
  while (connections.open > 0) {
    connections.drained.expires_at(asio::steady_timer::time_point::max());
    (void)co_await connections.drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void spawn_inspector(tcp::acceptor listener, std::shared_ptr<CaptureStore> store, std::uint16_t local_port,
                     ShutdownSignal shutdown) {
  auto strand = asio::make_strand(listener.get_executor());
  asio::co_spawn(strand, serve_inspector(std::move(listener), std::move(store), local_port, std::move(shutdown)),
                 asio::detached);
}

}  // namespace tevla::inspect
