/*
 * Turns an HttpRequest into one libcurl transfer and its outcome into an HttpResponse or an Error.
 * send_request gathers the request's state in an Exchange, prepare points the easy handle at it,
 * and on_body fills the response while run_transfer is awaited. The result code then decides
 * whether status and content type are read from the handle or transfer_error words the failure.
 * libcurl keeps plain pointers into the Exchange, so it must stay at one address while the
 * transfer runs.
 */
#include "client/net/https_client.h"

#include <curl/curl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <memory>

#include "client/net/curl_global.h"
#include "client/net/curl_transfer.h"

namespace tevla::net {
namespace {

namespace asio = boost::asio;

// A long, because curl_easy_setopt is variadic and reads this option as a long; nothing would
// convert an int.
constexpr long kMaxRedirects = 10;

// Everything one request needs while libcurl runs it: the handles, the header list, the body
// to send and the answer as it arrives.
struct Exchange {
  std::shared_ptr<CurlTransfer> transfer = std::make_shared<CurlTransfer>();
  curl_slist* headers = nullptr;
  // libcurl reads the POST body straight from this member, so it must not change once prepare has
  // run.
  HttpRequest request;
  std::optional<std::uint64_t> cap;
  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};

  Exchange() = default;
  // A copy would free the same header list twice.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    // The easy handle refers to the list: release the handle first.
    transfer.reset();
    curl_slist_free_all(headers);
  }
};

// Called by libcurl for each chunk of the body. A chunk that would pass the cap is dropped whole:
// with a cap of 10 and 8 bytes held, 2 more are kept (10 is not over 10), while 3 more set
// body_over_limit and leave the body at 8. The error return ends the transfer with
// CURLE_WRITE_ERROR, which send_request then accepts as an answer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  HttpResponse& response = exchange->response;
  if (exchange->cap && response.body.size() + bytes > *exchange->cap) {
    response.body_over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  response.body.append(data, bytes);
  return bytes;
}

// Codes without a case of their own, such as a failed certificate check, become Other; their
// detail survives only in the error's text.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::TimedOut;
    case CURLE_COULDNT_CONNECT: return ErrorKind::ConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::NotFound;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return ErrorKind::ConnectionReset;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return ErrorKind::UnexpectedEof;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::InvalidInput;
    default: return ErrorKind::Other;
  }
}

// Sets every option of the request; false when libcurl refuses one (out of memory, a protocol
// this libcurl lacks).
bool prepare(Exchange& exchange, const HttpsClient& client) {
  CURL* easy = exchange.transfer->easy();
  const HttpsClientSettings& settings = client.settings();
  const HttpRequest& request = exchange.request;
  bool ok = true;
  // After the first refusal the && skips the remaining calls, so ok stays false to the end. Values
  // go through a variadic call unconverted, hence the exact long and curl_off_t types below.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };

  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, exchange.error_text);
  // Signals would hit whichever thread libcurl runs on; time limits work without them.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // What was asked over TLS is never continued in the clear.
  set(CURLOPT_REDIR_PROTOCOLS_STR, request.url.starts_with("https://") ? "https" : "http,https");
  // Zero sets nothing, which leaves libcurl's default of no limit.
  if (settings.time_limit.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.time_limit.count()));
  if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  const TrustStore& store = client.trust_store();
  if (!store.ca_file.empty()) set(CURLOPT_CAINFO, store.ca_file.c_str());
  if (!store.ca_dir.empty()) set(CURLOPT_CAPATH, store.ca_dir.c_str());

  // CURLOPT_POSTFIELDS stores the pointer without copying. The explicit size lets the body contain
  // zero bytes, where libcurl would otherwise stop at the first one.
  if (request.method == HttpMethod::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // Append copies the line, so the temporary string may go. On failure it returns null and
    // leaves the old list intact; keeping the result apart lets the Exchange still free that list.
    curl_slist* extended = curl_slist_append(exchange.headers, line.c_str());
    if (extended == nullptr) return false;
    exchange.headers = extended;
  }
  if (exchange.headers != nullptr) set(CURLOPT_HTTPHEADER, exchange.headers);

  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  return ok;
}

// Prefers the text libcurl wrote to the error buffer and falls back to the code's general
// description when that is empty. A cancellation reads "cancelled" either way, the same words
// send_unless_shutdown uses.
Error transfer_error(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && *detail != '\0' ? std::string(detail) : curl_easy_strerror(code);
  if (code == CURLE_ABORTED_BY_CALLBACK) text = "cancelled";
  return Error(std::move(text), kind_of(code));
}

asio::awaitable<Result<HttpResponse>> send_request(HttpsClient client, HttpRequest request) {
  auto exchange = std::make_unique<Exchange>();
  if (!exchange->transfer->valid()) co_return Error("libcurl could not allocate a transfer");
  exchange->request = std::move(request);
  exchange->cap = client.settings().max_body_bytes;
  if (!prepare(*exchange, client)) co_return Error("libcurl refused the request's options");

  auto running = run_transfer(exchange->transfer);
  const CURLcode code = co_await std::move(running);
  // Stopping at the cap is a write error to libcurl but an answer to the caller: the headers came
  // before the body, so status and content type can still be read below.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange->response.body_over_limit)) {
    co_return transfer_error(code, exchange->error_text);
  }
  CURL* easy = exchange->transfer->easy();
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  exchange->response.status = static_cast<std::uint16_t>(status);
  char* content_type = nullptr;
  // The string belongs to the easy handle, so it is copied before the Exchange goes away.
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    exchange->response.content_type = content_type;
  }
  co_return std::move(exchange->response);
}

}  // namespace

// Beast yields "<unknown-status>" for a number it does not know, so 299 gives just "299".
std::string status_text(std::uint16_t status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

asio::awaitable<Result<HttpResponse>> HttpsClient::send(HttpRequest request) const {
  return send_request(*this, std::move(request));
}

Result<HttpsClient> build_https_client(HttpsClientSettings settings) {
  auto store = find_trust_store();
  if (!store.ok()) {
    return Error(fmt::format("could not set up HTTPS ({}). This machine may have no CA certificates installed, "
                             "which minimal container images often lack: install your system's "
                             "ca-certificates package and try again",
                             store.error().chain_text()));
  }
  return HttpsClient(std::move(settings), std::move(store).value());
}

asio::awaitable<Result<HttpResponse>> send_unless_shutdown(HttpsClient client, HttpRequest request,
                                                           ShutdownSignal shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // Named before the co_await: g++ 12 mishandles class temporaries inside a co_await expression.
  auto sending = client.send(std::move(request));
  auto stopping = wait_for_shutdown(std::move(shutdown));
  // The operator cancels the loser and waits for it to finish before resuming. A failed send
  // returns its Error as a value, not an exception, so it still counts as finishing first and
  // arrives at index 0.
  auto outcome = co_await (std::move(sending) || std::move(stopping));
  if (outcome.index() == 1) co_return Error("cancelled", ErrorKind::Cancelled);
  co_return std::move(std::get<0>(outcome));
}

}  // namespace tevla::net
