/*
 * Drives the inspector through real loopback sockets while also feeding its store directly. A test
 * pushes captured exchanges into the store, sends raw HTTP bytes over a blocking connection and
 * inspects the parsed answer. The server coroutine runs on the runner's threads and shares the
 * store and the shutdown signal with the test thread. Stopping raises that signal, then waits on
 * the coroutine's future, so an exception that ended the server surfaces in the test.
 */
#include "tests/support/inspector_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <span>

#include "client/capture/build_record.h"
#include "client/inspect/server.h"
#include "common/ascii_case.h"

namespace tevla::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {
// Generous for a loaded machine, and shorter than a scripted service holds a connection open.
constexpr long kAnswerLimitSeconds = 20;
}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return {};
}

HttpConnection::HttpConnection(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // An answer that never comes fails the read instead of hanging the test.
  const timeval limit{kAnswerLimitSeconds, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void HttpConnection::send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

// A read may pull in bytes beyond the end of this answer. They stay in buffer_, a member, so the
// next read on the same connection starts with them.
HttpAnswer HttpConnection::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length without sending a body; unless told to skip
  // it, the parser would wait for those bytes.
  parser.skip(head);
  http::read(socket_, buffer_, parser);
  const auto& message = parser.get();
  HttpAnswer answer;
  answer.status = message.result_int();
  for (const auto& field : message) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = message.body();
  return answer;
}

// Polls in non-blocking mode, so a server that keeps the connection open costs at most about 5 s.
// The socket stays non-blocking afterwards, so make this the last call on a connection.
bool HttpConnection::at_end() {
  socket_.non_blocking(true);
  char byte;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    // A reset counts as closed too: a peer that closes with unread input can send a reset instead
    // of an orderly end.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec && ec != asio::error::would_block) return false;
    if (!ec) return false;  // the server sent something instead
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool HttpConnection::can_connect(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

InspectorUnderTest::InspectorUnderTest(std::uint16_t local_port) {
  // The listener is bound and listening before the coroutine starts, so early connections queue
  // instead of being refused. Its port must be read before the move below.
  tcp::acceptor listener(runner_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = listener.local_endpoint().port();
  served_ = asio::co_spawn(asio::make_strand(runner_.executor()),
                           inspect::serve_inspector(std::move(listener), store_, local_port, shutdown_.subscribe()),
                           asio::use_future);
}

InspectorUnderTest::~InspectorUnderTest() { stop(); }

HttpAnswer InspectorUnderTest::send(const std::string& raw, bool head) {
  HttpConnection connection(port_);
  return connection.exchange(raw, head);
}

std::uint64_t InspectorUnderTest::push(std::string_view request, std::string_view response) {
  ByteBudget& budget = *store_->budget();
  auto fill = [&](std::string_view text) {
    CaptureBuffer buffer;
    if (!text.empty()) keep_read(buffer, budget, true, std::as_bytes(std::span(text.data(), text.size())));
    return buffer;
  };
  CaptureBuffer req = fill(request);
  CaptureBuffer resp = fill(response);
  // Taken before the buffers are moved into the record. For example, 100 and 250 kept bytes give
  // 350, the amount settle_budget is told was reserved.
  const std::uint64_t reserved = req.bytes.size() + resp.bytes.size();
  const std::uint64_t id = store_->take_id();
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  CaptureRecord record = build_record(id, at, std::move(req), std::move(resp), 4, true);
  store_->settle_budget(record, reserved);
  store_->push(std::move(record));
  return id;
}

std::uint64_t InspectorUnderTest::held_bytes() const {
  std::uint64_t held = 0;
  for (const RecordSummary& summary : store_->snapshot()) {
    if (auto record = store_->find(summary.id)) held += tevla::held_bytes(*record);
  }
  return held;
}

void InspectorUnderTest::stop() {
  // An explicit stop() is followed by the destructor's, and a future's get() may be called just
  // once.
  if (stopped_) return;
  stopped_ = true;
  shutdown_.raise();
  // On a timeout the assertion returns from this function, so get() below cannot block forever.
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the inspector did not stop";
  served_.get();
}

}  // namespace tevla::testing
