// A plain-HTTP server on 127.0.0.1 for tests of HTTP clients: it answers each request with what
// a scripted handler returns (or holds the connection open without answering), keeps every
// request it read, and runs on a thread of its own until destroyed.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevla::test {

using HttpRequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponseMessage = boost::beast::http::response<boost::beast::http::string_body>;

// A response with `status`, `body` and, when given, a Content-Type.
HttpResponseMessage http_answer(unsigned status, std::string body, std::string_view content_type = {});

class FakeHttpServer {
 public:
  // nullopt: read the request, then never answer (the connection stays open until the client
  // gives up or the server is destroyed).
  using Handler = std::function<std::optional<HttpResponseMessage>(const HttpRequestMessage&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // Every request read so far, in arrival order.
  std::vector<HttpRequestMessage> requests() const;

  struct State;  // the server's insides, shared with its coroutines

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tevla::test
