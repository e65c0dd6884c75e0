// Helpers for tests of the inspector over real sockets: a blocking HTTP/1.1 client
// (`HttpConnection`, answers parsed by Beast) and `InspectorUnderTest`, serve_inspector on
// 127.0.0.1 port 0 with a store of its own, run on a small thread pool until stop() (or the
// destructor) raises its shutdown and waits for the server to end.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/capture/capture_store.h"
#include "client/shutdown.h"
#include "tests/support/async_runner.h"

namespace tevla::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(const std::string& raw);
  // Reads one answer (HEAD answers have no body); throws on a socket or parse error, and when no
  // answer has come within 20 s.
  HttpAnswer read(bool head = false);
  HttpAnswer exchange(const std::string& raw, bool head = false) {
    send(raw);
    return read(head);
  }
  // True when the server has closed the connection (waits up to a few seconds for it).
  bool at_end();

  static bool can_connect(std::uint16_t port);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

class InspectorUnderTest {
 public:
  // `local_port`: where replay connects.
  explicit InspectorUnderTest(std::uint16_t local_port = 1);
  ~InspectorUnderTest();

  std::uint16_t port() const { return port_; }
  CaptureStore& store() { return *store_; }
  const std::shared_ptr<CaptureStore>& shared_store() const { return store_; }

  // One request/answer on a fresh connection.
  HttpAnswer send(const std::string& raw, bool head = false);
  // Records an exchange as a forwarder does (buffers filled through the budget, the record
  // settled and pushed); returns its id.
  std::uint64_t push(std::string_view request, std::string_view response);
  // The bytes that the stored records hold against the budget.
  std::uint64_t held_bytes() const;
  // Raises the shutdown and waits for the server to end; fails the test when it does not.
  void stop();

 private:
  test::AsyncRunner runner_{3};
  std::shared_ptr<CaptureStore> store_ = CaptureStore::create(false);
  ShutdownSender shutdown_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
  bool stopped_ = false;
};

}  // namespace tevla::testing
