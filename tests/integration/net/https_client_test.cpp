// The HTTPS client against a plain-HTTP server on loopback: what it sends, what it hands back,
// and how it stops (time limit, body cap, cancellation, refused connection, proxy variables).
#include "client/net/https_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/async_runner.h"
#include "tests/support/fake_http_server.h"

namespace tevla::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::http_answer;

// Sets (or with nullopt unsets) an environment variable for one test, restoring it afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, since setenv may invalidate the
  // pointer getenv returned. The name is kept as a bare pointer and must outlive this object, as a
  // literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset is unset again rather than left empty, since programs can tell the
  // two apart.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy from the machine's environment gets between the client and the loopback server.
class HttpsClientTest : public ::testing::Test {
 protected:
  // These stand before runner_ so that they are constructed first and destroyed last: the
  // variables are restored only after the runner is gone. The upper-case HTTP_PROXY is not listed
  // because libcurl ignores that spelling.
  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv all_proxy_{"all_proxy", std::nullopt};
  ScopedEnv all_proxy_upper_{"ALL_PROXY", std::nullopt};
  test::AsyncRunner runner_;

  // A failed build throws, which fails the calling test with the error's text instead of reading a
  // value that is not there.
  HttpsClient client(HttpsClientSettings settings = {}) {
    auto built = build_https_client(std::move(settings));
    if (!built.ok()) throw std::runtime_error(built.error().message());
    return std::move(built).value();
  }

  // The runner hands results back through a future, which needs a default-constructible type.
  using Outcome = std::optional<Result<HttpResponse>>;

  // On a strand, as the program's main coroutine runs: a cancellable send is awaited from one.
  Result<HttpResponse> run(asio::awaitable<Result<HttpResponse>> task) {
    // Wraps the result in an optional, which can be default-constructed. The task comes in as a
    // parameter, so the coroutine frame owns it.
    auto held = [](asio::awaitable<Result<HttpResponse>> task) -> asio::awaitable<Outcome> {
      co_return co_await std::move(task);
    };
    // The outer coroutine runs on the runner's executor and awaits the inner one, which co_spawn
    // places on the strand. The captured held lives in the lambda object, not in the frame, so
    // on_strand has to outlive the coroutine; it does, as a local of the waiting run.
    auto on_strand = [held](asio::any_io_executor strand, asio::awaitable<Result<HttpResponse>> task)
        -> asio::awaitable<Outcome> { co_return co_await asio::co_spawn(strand, held(std::move(task)), asio::use_awaitable); };
    // Dereferencing is valid because held either returns a filled optional or throws.
    return *runner_.run(on_strand(asio::make_strand(runner_.executor()), std::move(task)));
  }

  // The client is taken by reference, and a temporary one is fine: it lives to the end of the
  // caller's full expression, and run has returned by then.
  Result<HttpResponse> send(const HttpsClient& client, HttpRequest request) { return run(client.send(std::move(request))); }
};

TEST_F(HttpsClientTest, SendsTheRequestAndReturnsTheWholeAnswer) {
  FakeHttpServer server([](const test::HttpRequestMessage&) {
    return http_answer(201, R"({"ok":true})", "application/json; charset=utf-8");
  });
  HttpRequest request{HttpMethod::Post, server.url("/api/thing"), {{"Content-Type", "application/json"}}, R"({"a":1})"};
  auto response = send(client({.user_agent = "tevla/0.30.4", .time_limit = 10s}), request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->content_type, "application/json; charset=utf-8");
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_FALSE(response->body_over_limit);

  // Default settings this time, so the second request shows what is sent when no user agent was
  // configured.
  auto get = send(client(), {HttpMethod::Get, server.url("/doc"), {}, {}});
  ASSERT_TRUE(get.ok()) << get.error().message();

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method_string(), "POST");
  EXPECT_EQ(seen[0].target(), "/api/thing");
  EXPECT_EQ(seen[0][boost::beast::http::field::user_agent], "tevla/0.30.4");
  EXPECT_EQ(seen[0][boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(seen[0].body(), R"({"a":1})");
  EXPECT_EQ(seen[1].method_string(), "GET");
  // No user agent prepared: none sent.
  EXPECT_EQ(seen[1].count(boost::beast::http::field::user_agent), 0u);
}

TEST_F(HttpsClientTest, EveryStatusIsAnAnswer) {
  // Error statuses still give an ok result; a failed result is kept for exchanges that brought no
  // answer.
  for (unsigned status : {202u, 404u, 429u, 500u, 503u}) {
    FakeHttpServer server([status](const test::HttpRequestMessage&) { return http_answer(status, "body"); });
    auto response = send(client(), {HttpMethod::Get, server.url("/"), {}, {}});
    ASSERT_TRUE(response.ok()) << status << ": " << response.error().message();
    EXPECT_EQ(response->status, status);
  }
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  // 299 has no standard reason phrase, so the text is the bare number with no trailing space.
  EXPECT_EQ(status_text(299), "299");
}

TEST_F(HttpsClientTest, BodyCapIsCheckedBeforeAChunkIsKept) {
  constexpr std::uint64_t kCap = 100000;
  struct Case {
    std::size_t size;
    bool over;
  };
  // The cap is inclusive: 100000 bytes are within it, 100001 are over. The last case, 300000, goes
  // far past it.
  for (const Case c : {Case{kCap, false}, Case{kCap + 1, true}, Case{3 * kCap, true}}) {
    FakeHttpServer server([&](const test::HttpRequestMessage&) { return http_answer(200, std::string(c.size, 'x')); });
    auto response = send(client({.max_body_bytes = kCap}), {HttpMethod::Get, server.url("/big"), {}, {}});
    ASSERT_TRUE(response.ok()) << c.size << ": " << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body_over_limit, c.over) << c.size;
    // Going over the cap is reported by the flag, not as an error, and the body may then be
    // incomplete. Its length is therefore checked exactly only for the case within the cap.
    EXPECT_LE(response->body.size(), kCap);
    if (!c.over) {
      EXPECT_EQ(response->body.size(), c.size);
    }
  }
}

TEST_F(HttpsClientTest, TimeLimitCoversTheWholeRequest) {
  // Returning nullopt leaves the request unanswered, so the 300 ms limit is what ends it.
  FakeHttpServer server([](const test::HttpRequestMessage&) { return std::nullopt; });
  auto response = send(client({.time_limit = 300ms}), {HttpMethod::Get, server.url("/slow"), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind(), ErrorKind::TimedOut);
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos) << response.error().message();
}

TEST_F(HttpsClientTest, RefusedConnectionIsAnErrorWithLibcurlsText) {
  // Borrows a port from a server that is destroyed at the end of the block, which leaves a port
  // number with no listener behind it.
  std::uint16_t closed_port = 0;
  {
    FakeHttpServer server([](const test::HttpRequestMessage&) { return http_answer(200, ""); });
    closed_port = server.port();
  }
  auto response = send(client({.time_limit = 10s}),
                       {HttpMethod::Get, "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind(), ErrorKind::ConnectionRefused);
  EXPECT_NE(response.error().message().find("127.0.0.1"), std::string::npos) << response.error().message();
}

TEST_F(HttpsClientTest, ShutdownStopsARequestInFlight) {
  FakeHttpServer server([](const test::HttpRequestMessage&) { return std::nullopt; });
  // The limit is far longer than the test should take, so an early end comes from the shutdown.
  // The client is a named local because the coroutine below refers to it while suspended.
  const HttpsClient slow = client({.time_limit = 120s});
  // The coroutine reaches slow and server through the lambda's captures. The lambda is a temporary
  // that lasts until run returns, so they stay valid throughout.
  auto outcome = run([&]() -> asio::awaitable<Result<HttpResponse>> {
    ShutdownSender sender;
    auto raise_later = [](ShutdownSender& sender, FakeHttpServer& server) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Raised once the server holds the request, so the transfer is really in flight.
      while (server.requests().empty()) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      sender.raise();
    };
    using namespace asio::experimental::awaitable_operators;
    // Named, not temporaries: g++ 12 mishandles class temporaries inside a co_await expression.
    HttpRequest held{HttpMethod::Get, server.url("/held"), {}, {}};
    // The subscription is taken here, before anything can raise the signal. Neither awaitable
    // starts until the && below awaits them, and then both run together.
    auto sent = send_unless_shutdown(slow, std::move(held), sender.subscribe());
    auto raised = raise_later(sender, server);
    // The && drops the void result of raise_later, so both holds just the send's result.
    auto both = co_await (std::move(sent) && std::move(raised));
    co_return std::move(both);
  }());
  ASSERT_FALSE(outcome.ok());
  // The kind tells a shutdown apart from a time limit, which would give TimedOut.
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Cancelled);
}

TEST_F(HttpsClientTest, ProxyVariablesAreHonoured) {
  FakeHttpServer proxy([](const test::HttpRequestMessage&) { return http_answer(200, "via proxy"); });
  // Overrides the fixture's unset http_proxy. Locals are destroyed before the fixture, so the
  // variable goes back to unset first and to the machine's own value after that.
  ScopedEnv through(("http_proxy"), proxy.url(""));
  // A no_proxy entry from the machine, such as a bare *, would make the client bypass the proxy.
  ScopedEnv none("no_proxy", std::nullopt);
  ScopedEnv none_upper("NO_PROXY", std::nullopt);
  // The .invalid domain is reserved and does not resolve, so an answer can come only through the
  // proxy, which is left to look up the name.
  auto response = send(client({.time_limit = 10s}), {HttpMethod::Get, "http://service.invalid:8090/api", {}, {}});
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "via proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy is sent the absolute URL as its target, where a server addressed directly sees just
  // the path, such as /api/thing above.
  EXPECT_EQ(seen[0].target(), "http://service.invalid:8090/api");
}

TEST_F(HttpsClientTest, NoReadableCaCertificatesMeansNoClient) {
  const auto folder = std::filesystem::temp_directory_path() / ("tevla-no-ca-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto empty_bundle = folder / "empty.pem";
  // Creates a file that exists but holds no certificate, while the directory set below does not
  // exist, so both places come up empty.
  std::ofstream(empty_bundle).close();
  ScopedEnv file("SSL_CERT_FILE", empty_bundle.string());
  ScopedEnv dir("SSL_CERT_DIR", (folder / "missing").string());
  auto built = build_https_client({.user_agent = "x"});
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // folder behind.
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(built.ok());
  const std::string& message = built.error().message();
  EXPECT_TRUE(message.starts_with("could not set up HTTPS (no CA certificates could be read: ")) << message;
  EXPECT_NE(message.find(empty_bundle.string()), std::string::npos) << message;
  // The fixed opening and ending are compared exactly; the part between them depends on the paths,
  // so it is searched just for the bundle's name.
  EXPECT_TRUE(message.ends_with(
      "). This machine may have no CA certificates installed, which minimal container images often lack: "
      "install your system's ca-certificates package and try again"))
      << message;
}

}  // namespace
}  // namespace tevla::net
