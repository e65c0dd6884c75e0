// The program's HTTP(S) client (sign-in, self-update), on libcurl.
//
// `build_https_client` checks that the trust store can be read and fixes the client's settings;
// the client is then a small copyable value that any number of requests may share. Every request
// runs on a thread of its own, so awaiting `send` never blocks the runtime; the awaiting coroutine
// resumes on its own executor. TLS peers are checked against the operating system's trust store
// (libcurl's built-in CA bundle and folder, or SSL_CERT_FILE / SSL_CERT_DIR when set); the proxy
// variables (http_proxy, https_proxy, all_proxy, no_proxy) apply as libcurl reads them. Only
// http and https are spoken; redirects are followed (at most 10), never from https to http.
//
// Cancellation: `send` supports per-operation cancellation (terminal), so it may lose an
// awaitable-operator race; the transfer then stops at once and `send` completes with an error of
// kind Cancelled. `send_unless_shutdown` is that race against the shutdown signal. As with every
// Asio operation, a cancellable `send` is awaited from one strand (or a one-thread context).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/net/trust_store.h"
#include "client/shutdown.h"
#include "common/error.h"

namespace tevla::net {

// What the caller prepares before building a client.
struct HttpsClientSettings {
  // The User-Agent header of every request; empty: no User-Agent header at all.
  std::string user_agent{};
  // Limit of one whole request: connection, request, answer and its whole body. Zero: none.
  std::chrono::milliseconds time_limit{0};
  // The most body bytes kept of one answer (see HttpResponse::body_over_limit); none: no cap.
  std::optional<std::uint64_t> max_body_bytes{};
};

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Extra header lines as (name, value), sent in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body of a POST.
  std::string body;
};

struct HttpResponse {
  // Status of the final answer (after redirects).
  std::uint16_t status = 0;
  // The Content-Type header's value; empty when the answer has none.
  std::string content_type;
  // The body as received (transfer and content encodings undone), up to the cap.
  std::string body;
  // The body was longer than max_body_bytes: the transfer stopped before the chunk that would
  // have passed the cap, and `body` holds only the bytes before it. The caller words the refusal.
  bool body_over_limit = false;
};

// "404 Not Found": the status and its standard reason phrase; the number alone when it has none.
std::string status_text(std::uint16_t status);

class HttpsClient {
 public:
  // Sends the request and reads the whole answer. Any status is an answer; the error (kind
  // TimedOut, ConnectionRefused, Cancelled, ... and libcurl's own text) is for a request that
  // could not be sent, an answer that did not arrive or could not be read, or the time limit.
  // The operation holds its own copy of the client: it need not outlive the call.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  const HttpsClientSettings& settings() const { return settings_; }
  const TrustStore& trust_store() const { return trust_store_; }

 private:
  friend Result<HttpsClient> build_https_client(HttpsClientSettings settings);
  HttpsClient(HttpsClientSettings settings, TrustStore trust_store)
      : settings_(std::move(settings)), trust_store_(std::move(trust_store)) {}

  HttpsClientSettings settings_;
  TrustStore trust_store_;
};

// A client with `settings`, or the error "could not set up HTTPS (...). This machine may have no
// CA certificates installed, ..." when libcurl cannot start or no CA certificate can be read.
Result<HttpsClient> build_https_client(HttpsClientSettings settings);

// `client.send(request)`, stopped as soon as `shutdown` is raised: then the error "cancelled"
// (kind Cancelled).
boost::asio::awaitable<Result<HttpResponse>> send_unless_shutdown(HttpsClient client, HttpRequest request,
                                                                  ShutdownSignal shutdown);

}  // namespace tevla::net
