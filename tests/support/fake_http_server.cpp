/*
 * Serves scripted HTTP answers on one background thread. An accept loop starts a coroutine for
 * each connection, which reads a request, records it, asks the handler and writes the answer, and
 * repeats while the client keeps the connection alive. The coroutines reach the shared state
 * through a plain pointer, so the thread is stopped and joined before that state is destroyed.
 * Only the list of requests is locked, since the test's thread reads it while the server's thread
 * adds to it.
 */
#include "tests/support/fake_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <mutex>
#include <thread>

namespace tevla::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakeHttpServer::State {
  // Declared before the acceptor, which needs the context when it is built and must be destroyed
  // before it.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Handler handler;
  mutable std::mutex mutex;
  std::vector<HttpRequestMessage> requests;
  std::thread thread;
};

namespace {

asio::awaitable<void> serve(FakeHttpServer::State* state, tcp::socket socket) {
  // Kept across rounds, because a read may take in bytes that already belong to the next request
  // on the connection.
  boost::beast::flat_buffer buffer;
  for (;;) {
    HttpRequestMessage request;
    auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    {
      std::lock_guard lock(state->mutex);
      // Recorded before the handler runs, so a client that has its answer also finds its request
      // in requests(). The lock is released first, which lets a handler call requests() without
      // deadlock.
      state->requests.push_back(request);
    }
    std::optional<HttpResponseMessage> answer = state->handler(request);
    if (!answer) {
      // A timer that never expires parks the coroutine, and its frame keeps the socket open.
      // Returning here would close the connection, which a client sees as a failure and not as
      // silence.
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The answer takes the request's HTTP version and keep-alive choice, replacing what the
    // handler set. prepare_payload then derives the length header from the final body, without
    // which the client could not tell where the answer ends.
    answer->version(request.version());
    answer->keep_alive(request.keep_alive());
    answer->prepare_payload();
    auto [write_error, written] = co_await http::async_write(socket, *answer, asio::as_tuple(asio::use_awaitable));
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(FakeHttpServer::State* state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

HttpResponseMessage http_answer(unsigned status, std::string body, std::string_view content_type) {
  HttpResponseMessage response(static_cast<http::status>(status), 11);
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

FakeHttpServer::FakeHttpServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  // The accept loop is queued before the thread starts, because run() returns at once on a context
  // that has no work.
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The pending accept would keep run() going, so the context has to be stopped before the join.
  state_->io.stop();
  state_->thread.join();
  // The coroutines' frames go with the context, the last member the state destroys.
}

std::uint16_t FakeHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<HttpRequestMessage> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace tevla::test
