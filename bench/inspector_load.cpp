// What the inspector costs the tunnel, and how fast it answers, in one run.
// Usage: build/bench/bench_inspector_load [rounds, default 4]
//
// The engine runs in-process against the fake relay (tests/support) with capture on and the
// inspector served, as `tevla http` runs by default. Small requests go through the tunnel to a
// local service, one after another and 32 at a time, in interleaved rounds: with nobody polling,
// and with a browser-like poller that fetches /api/requests once a second over one keep-alive
// connection. Reported as the ratio polled / not polled (the target: at most 5 % slower). Then,
// with 50 stored exchanges of 128 KiB answers each, the time to answer the list and one detail,
// each beside the time to answer a 404 of the same server (the HTTP round trip alone).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/capture/capture_store.h"
#include "client/inspect/server.h"
#include "tests/support/engine_harness.h"
#include "tests/support/inspector_client.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace tevla;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSequential = 2000;
constexpr int kParallel = 4000;
constexpr int kParallelClients = 32;
constexpr int kAnswerSamples = 200;
constexpr std::size_t kLargeBody = 128 * 1024;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kPollEvery{1};

std::string api_request(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

// One keep-alive connection to the inspector, as a browser tab holds it.
class InspectorClient {
 public:
  static awaitable<std::unique_ptr<InspectorClient>> connect(std::uint16_t port) {
    auto client = std::unique_ptr<InspectorClient>(new InspectorClient(co_await asio::this_coro::executor));
    auto [ec] = co_await client->socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kToken);
    co_return ec ? nullptr : std::move(client);
  }
  // The answer's body size, or 0 on failure.
  awaitable<std::size_t> get(const std::string& request) {
    if (std::get<0>(co_await asio::async_write(socket_, asio::buffer(request), kToken))) co_return 0;
    http::response<http::string_body> answer;
    if (std::get<0>(co_await http::async_read(socket_, buffer_, answer, kToken))) co_return 0;
    co_return answer.body().size();
  }

 private:
  explicit InspectorClient(asio::any_io_executor executor) : socket_(std::move(executor)) {}
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

struct Rate {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
};

Rate summarise(std::vector<double> took, double seconds) {
  std::sort(took.begin(), took.end());
  return Rate{took[took.size() / 2], took[took.size() * 99 / 100], static_cast<double>(took.size()) / seconds};
}

awaitable<Rate> one_after_another(testing::RelaySession& s, const std::string& request, int count, int& failures) {
  std::vector<double> took;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    if (!(co_await s.visit(request)).ok()) ++failures;
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  co_return summarise(std::move(took), std::chrono::duration<double>(Clock::now() - start).count());
}

awaitable<double> at_a_time(testing::RelaySession& s, const std::string& request, int count, int& failures) {
  auto executor = co_await asio::this_coro::executor;
  auto next = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  for (int c = 0; c < kParallelClients; ++c) {
    asio::co_spawn(executor,
                   [](testing::RelaySession& s, std::string request, int count, std::shared_ptr<std::atomic<int>> next,
                      std::shared_ptr<std::atomic<int>> done, std::shared_ptr<std::atomic<int>> failed) -> awaitable<void> {
                     while (next->fetch_add(1) < count) {
                       if (!(co_await s.visit(request)).ok()) ++*failed;
                     }
                     ++*done;
                   }(s, request, count, next, done, failed),
                   asio::detached);
  }
  asio::steady_timer timer(executor);
  while (done->load() < kParallelClients) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(kToken);
  }
  failures += failed->load();
  co_return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Fetches the list once a second until `stop` is set; counts the polls.
awaitable<void> poll_like_a_browser(std::uint16_t port, std::shared_ptr<std::atomic<bool>> stop,
                                    std::shared_ptr<std::atomic<int>> polls) {
  auto client = co_await InspectorClient::connect(port);
  if (!client) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string request = api_request("/api/requests");
  while (!stop->load()) {
    if ((co_await client->get(request)) > 0) ++*polls;
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(kToken);
  }
}

// The median time of `samples` answers to `request` on one keep-alive connection.
double answer_p50_us(testing::HttpConnection& client, const std::string& request, std::size_t& bytes) {
  std::vector<double> took;
  for (int i = 0; i < kAnswerSamples; ++i) {
    const auto begin = Clock::now();
    bytes = client.exchange(request).body.size();
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

struct Results {
  Rate quiet, polled;
  double quiet_parallel = 0, polled_parallel = 0;
  int polls = 0;
  double list_us = 0, detail_us = 0, baseline_us = 0;
  std::size_t list_bytes = 0, detail_bytes = 0;
  int failures = 0;
};

void add(Rate& sum, const Rate& one) {
  sum.p50_us += one.p50_us;
  sum.p99_us += one.p99_us;
  sum.per_second += one.per_second;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  Results r;
  {
    testing::EngineHarness h;
    testing::LocalService local(h.io(), testing::LocalService::Mode::Answer,
                                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    const std::uint16_t inspect_port = testing::unused_local_port();
    auto& relay = h.start_relay([&](testing::RelaySession& s) -> awaitable<void> {
      (void)co_await s.accept(testing::auth_success("bench"));
      const std::string request = "GET /small HTTP/1.1\r\nHost: bench.localhost\r\n\r\n";
      auto polls = std::make_shared<std::atomic<int>>(0);
      const auto executor = co_await asio::this_coro::executor;
      // The order alternates from round to round, so that a drift over the run favours neither.
      for (int phase = 0; phase < 2 * rounds; ++phase) {
        const bool polled = (phase % 4 == 1) || (phase % 4 == 2);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        if (polled) asio::co_spawn(executor, poll_like_a_browser(inspect_port, stop, polls), asio::detached);
        add(polled ? r.polled : r.quiet, co_await one_after_another(s, request, kSequential, r.failures));
        (polled ? r.polled_parallel : r.quiet_parallel) += co_await at_a_time(s, request, kParallel, r.failures);
        stop->store(true);
      }
      r.polls = polls->load();
      h.press_ctrl_c();
      auto ack = protocol::serialize_message(protocol::DisconnectAck{});
      (void)co_await s.expect_disconnect(ack);
    });
    (void)relay;
    TunnelOptions options = h.options(local.port());
    options.log_requests = false;
    options.capture = CaptureStore::create(false);
    options.inspect = true;
    options.inspect_port = inspect_port;
    h.hooks().serve_inspector = inspect::spawn_inspector;
    testing::EngineRun run = h.run(options, std::chrono::seconds(900));
    if (!run.end.ok()) ++r.failures;
    if (run.stderr_text.find(fmt::format("Inspect:        http://127.0.0.1:{}", inspect_port)) == std::string::npos) {
      fmt::print("PROBLEM: the inspector did not start\n");
      ++r.failures;
    }
  }
  {
    // The inspector's answers with a full store: 50 exchanges of 128 KiB answers each.
    testing::InspectorUnderTest inspector;
    const std::string body(kLargeBody, 'x');
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < kCaptureStoreCapacity; ++i) {
      last = inspector.push("GET /large HTTP/1.1\r\nHost: bench.localhost\r\n\r\n",
                            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    }
    testing::HttpConnection client(inspector.port());
    std::size_t ignored = 0;
    r.baseline_us = answer_p50_us(client, api_request("/nowhere"), ignored);
    r.list_us = answer_p50_us(client, api_request("/api/requests"), r.list_bytes);
    r.detail_us = answer_p50_us(client, api_request(fmt::format("/api/requests/{}", last)), r.detail_bytes);
    r.baseline_us = std::min(r.baseline_us, answer_p50_us(client, api_request("/nowhere"), ignored));
  }

  const double n = rounds;
  fmt::print("loopback, one process; engine, fake relay, local service and inspector on 3 runtime threads\n");
  fmt::print("{} rounds, interleaved; the poller fetched the list {} times\n", rounds, r.polls);
  fmt::print("{:<40} quiet {:7.0f} us p50 {:7.0f} us p99 | polled {:7.0f} us p50 {:7.0f} us p99 | p50 ratio {:.3f}\n",
             fmt::format("{} small requests, one after another", kSequential), r.quiet.p50_us / n, r.quiet.p99_us / n,
             r.polled.p50_us / n, r.polled.p99_us / n, r.polled.p50_us / r.quiet.p50_us);
  fmt::print("{:<40} quiet {:7.0f} req/s | polled {:7.0f} req/s | ratio {:.3f}\n", "  requests per second",
             r.quiet.per_second / n, r.polled.per_second / n, r.polled.per_second / r.quiet.per_second);
  fmt::print("{:<40} quiet {:7.0f} req/s | polled {:7.0f} req/s | ratio {:.3f}\n",
             fmt::format("{} small requests, {} at a time", kParallel, kParallelClients), r.quiet_parallel / n,
             r.polled_parallel / n, r.polled_parallel / r.quiet_parallel);
  fmt::print("with {} stored exchanges of {} KiB answers (median of {}):\n", kCaptureStoreCapacity, kLargeBody / 1024,
             kAnswerSamples);
  fmt::print("  list   {:7.0f} us ({} bytes) | 404 of the same server {:5.0f} us | ratio {:.1f}\n", r.list_us,
             r.list_bytes, r.baseline_us, r.list_us / r.baseline_us);
  fmt::print("  detail {:7.0f} us ({} bytes) | 404 of the same server {:5.0f} us | ratio {:.1f}\n", r.detail_us,
             r.detail_bytes, r.baseline_us, r.detail_us / r.baseline_us);
  if (r.failures > 0) fmt::print("PROBLEM: {} requests failed\n", r.failures);
  return r.failures == 0 ? 0 : 1;
}
