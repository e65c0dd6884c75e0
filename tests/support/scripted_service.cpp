/*
 * Plays a canned reply to whoever connects, on a loopback port picked by the system. One thread
 * blocks in accept and starts a serving thread per connection, which reads a request, records it,
 * writes the scripted steps and ends the connection as asked. The mutex covers the recorded
 * requests, the socket list and the stop flag; the destructor sets that flag and shuts the sockets
 * down, so that blocked reads return before it joins the threads.
 */
#include "tests/support/scripted_service.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cstdlib>

namespace tevla::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kHoldLimit{60};
constexpr std::chrono::seconds kPeerCloseLimit{10};

std::size_t content_length(const std::string& head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text, CRLF included. strtoull skips the blank after the colon
  // and stops at the CR, so "Content-Length: 5" gives 5.
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

// Until the peer closes (or the service is destroyed), at most `limit`; what the peer sends
// meanwhile is dropped.
void wait_for_peer_close(tcp::socket& socket, std::chrono::seconds limit) {
  char chunk[4096];
  boost::system::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Non-blocking reads let the loop check its deadline even when the peer sends nothing.
  socket.non_blocking(true, ec);
  while (std::chrono::steady_clock::now() < deadline) {
    socket.read_some(asio::buffer(chunk), ec);
    if (ec && ec != asio::error::would_block) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  socket.non_blocking(false, ec);
}

}  // namespace

ScriptedService::ScriptedService(Script script)
    : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

ScriptedService::~ScriptedService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    boost::system::error_code ignored;
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
  // A blocking accept is woken by a connection of our own.
  tcp::socket wake(io_);
  wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
  acceptor_thread_.join();
  // The accept thread is joined by now, so the list no longer grows. The mutex must be free here:
  // serving threads take it to finish.
  for (auto& thread : threads_) thread.join();
}

std::vector<std::string> ScriptedService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ScriptedService::accept_loop() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    std::lock_guard lock(mutex_);
    if (stopping_ || ec) return;
    sockets_.push_back(socket);
    threads_.emplace_back([this, socket] { serve(socket); });
  }
}

void ScriptedService::serve(std::shared_ptr<tcp::socket> socket) {
  std::string request;
  char chunk[4096];
  boost::system::error_code ec;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const std::size_t n = socket->read_some(asio::buffer(chunk), ec);
    if (ec) return;
    request.append(chunk, n);
    head_end = request.find("\r\n\r\n");
  }
  // For "GET / HTTP/1.1" and a blank line, head_end is 14 and want is 18; a Content-Length of 5
  // would add 5.
  const std::size_t want = head_end + 4 + content_length(request.substr(0, head_end + 2));
  while (request.size() < want) {
    const std::size_t n = socket->read_some(asio::buffer(chunk), ec);
    if (ec) break;
    request.append(chunk, n);
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the first step, so a client that has seen a reply byte finds its request in
    // received().
    received_.push_back(request);
  }
  for (const Step& step : script_.steps) {
    if (step.after_peer_closed) wait_for_peer_close(*socket, kPeerCloseLimit);
    asio::write(*socket, asio::buffer(step.write), ec);
    if (ec) return;
    if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
  }
  switch (script_.end) {
    case End::Close: break;
    // With a linger time of zero, the close below sends a reset instead of an orderly end.
    case End::Reset: socket->set_option(asio::socket_base::linger(true, 0), ec); break;
    case End::Hold: wait_for_peer_close(*socket, kHoldLimit); break;
  }
  // Keeps this close from running while the destructor calls shutdown on the same socket.
  std::lock_guard lock(mutex_);
  socket->close(ec);
}

}  // namespace tevla::testing
