// Forwarding through the tunnel engine, against the QUIC layer and plain TCP measured in the same run.
// Usage: build/bench/bench_engine_forwarding [MiB for the single large transfer, default 512] [rounds, default 3]
//
// The fake relay (tests/support) runs the engine's relay side in-process; `run_tunnel_to_end`
// forwards its streams to a local HTTP/1.0 server that answers "GET /bytes/N" with N bytes and
// closes. Reported: one large download and 100 concurrent downloads through the engine, each as a
// ratio to the same bytes sent straight over a QUIC stream between a second connection pair;
// small keep-alive-free requests (sequential latency p50/p99 and requests per second, sequential
// and 32 at a time) as a ratio to the same requests sent to the local server over TCP; and the
// resident memory while the 100 streams are open. Then the cost of capture: the same engine
// figures with the inspector's capture (the default run of `tevla http`) and with capture for the
// request log only, as ratios to the engine without capture; the three modes take turns in every
// round, and each figure is the best of its rounds.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/capture/build_record.h"
#include "client/capture/capture_store.h"
#include "common/io/pump.h"
#include "tests/support/engine_harness.h"
#include "tests/support/quic_peers.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace tevla;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBlock = 256 * 1024;
constexpr int kConcurrent = 100;
constexpr std::size_t kConcurrentEach = 4 * kMiB;
constexpr int kSmallRequests = 2000;
constexpr int kParallelClients = 32;
constexpr auto kTokenAwaitable = asio::as_tuple(use_awaitable);

std::string request_for(std::size_t bytes) {
  return fmt::format("GET /bytes/{} HTTP/1.0\r\nHost: app.localhost\r\n\r\n", bytes);
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

// ---- the local HTTP server -------------------------------------------------------------------

awaitable<void> serve_http(tcp::socket socket) {
  asio::streambuf head;
  auto [ec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", kTokenAwaitable);
  if (ec) co_return;
  std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
  std::size_t size = 0;
  if (auto at = request.find("/bytes/"); at != std::string::npos) size = std::strtoull(request.c_str() + at + 7, nullptr, 10);
  const std::string header = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", size);
  if (std::get<0>(co_await asio::async_write(socket, asio::buffer(header), kTokenAwaitable))) co_return;
  static const std::vector<char> block(kBlock, 'x');
  for (std::size_t sent = 0; sent < size;) {
    const std::size_t part = std::min(kBlock, size - sent);
    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(block.data(), part), kTokenAwaitable))) co_return;
    sent += part;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> accept_http(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTokenAwaitable);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serve_http(std::move(socket)), asio::detached);
  }
}

// ---- clients ---------------------------------------------------------------------------------

// Through the engine: a relay-opened stream carrying the request; the answer is read and dropped.
awaitable<std::size_t> fetch_via_engine(quic::Connection relay, std::string request) {
  auto stream = co_await relay.open_bidi();
  if (!stream.ok()) co_return 0;
  if (!(co_await stream->write(asio::buffer(request), /*fin=*/true)).ok()) co_return 0;
  std::vector<std::uint8_t> buffer(kBlock);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await stream->read_some(asio::buffer(buffer));
    if (!n.ok() || *n == 0) co_return total;
    total += *n;
  }
}

// Straight to the local server over TCP.
awaitable<std::size_t> fetch_direct(tcp::endpoint server, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (std::get<0>(co_await socket.async_connect(server, kTokenAwaitable))) co_return 0;
  if (std::get<0>(co_await asio::async_write(socket, asio::buffer(request), kTokenAwaitable))) co_return 0;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<std::uint8_t> buffer(kBlock);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTokenAwaitable);
    total += n;
    if (ec) co_return total;
  }
}

// The QUIC layer alone: `bytes` from `from` to `to` on one stream, read and dropped.
awaitable<void> quic_send(quic::Stream stream, std::size_t bytes, std::size_t write_size) {
  std::vector<std::uint8_t> block(write_size, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
    if (!(co_await stream.write(asio::buffer(block, std::min(block.size(), bytes - sent)))).ok()) co_return;
  }
  (void)co_await stream.finish();
}

awaitable<std::size_t> quic_direct(quic::Connection from, quic::Connection to, std::size_t bytes,
                                   std::size_t write_size = kBlock) {
  auto stream = co_await from.open_uni();
  if (!stream.ok()) co_return 0;
  asio::co_spawn(co_await asio::this_coro::executor, quic_send(*stream, bytes, write_size), asio::detached);
  auto peer = co_await to.accept_uni();
  if (!peer.ok()) co_return 0;
  std::vector<std::uint8_t> buffer(kBlock);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await peer->read_some(asio::buffer(buffer));
    if (!n.ok() || *n == 0) co_return total;
    total += *n;
  }
}

// Runs `count` copies of `one()` at once; gives the bytes they got and the peak resident memory
// seen while they ran.
template <class One>
awaitable<std::pair<std::size_t, double>> all_at_once(int count, One one) {
  auto executor = co_await asio::this_coro::executor;
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor,
                   [](One one, std::shared_ptr<std::atomic<std::size_t>> received,
                      std::shared_ptr<std::atomic<int>> finished) -> awaitable<void> {
                     *received += co_await one();
                     ++*finished;
                   }(one, received, finished),
                   asio::detached);
  }
  double peak = resident_mib();
  asio::steady_timer timer(executor);
  while (finished->load() < count) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(kTokenAwaitable);
    peak = std::max(peak, resident_mib());
  }
  co_return std::pair{received->load(), peak};
}

struct Latencies {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
};

template <class One>
awaitable<Latencies> sequential(int count, One one) {
  std::vector<double> took;
  took.reserve(count);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    (void)co_await one();
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(took.begin(), took.end());
  co_return Latencies{took[took.size() / 2], took[took.size() * 99 / 100], count / seconds};
}

// Requests per second with `clients` issuing `count` requests in all, each one after another.
template <class One>
awaitable<double> parallel_rate(int count, int clients, One one) {
  const auto start = Clock::now();
  auto next = std::make_shared<std::atomic<int>>(0);
  auto client = [one, next, count]() -> awaitable<std::size_t> {
    std::size_t total = 0;
    while (next->fetch_add(1) < count) total += co_await one();
    co_return total;
  };
  auto [bytes, peak] = co_await all_at_once(clients, client);
  (void)bytes;
  (void)peak;
  co_return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / kMiB / std::chrono::duration<double>(took).count();
}

// How the run captures: as the default run of `tevla http` (the inspector's store), for the
// request log only (small caps, no bodies), or not at all.
enum class CaptureMode { None, Inspector, ExportOnly };
constexpr CaptureMode kModes[] = {CaptureMode::None, CaptureMode::Inspector, CaptureMode::ExportOnly};

const char* mode_name(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::None: return "no capture";
    case CaptureMode::Inspector: return "capture (inspector)";
    case CaptureMode::ExportOnly: return "capture (export only)";
  }
  return "?";
}

// What one pass through the engine measured.
struct EngineFigures {
  double single = 0, many = 0;
  Latencies small;
  double parallel_rps = 0;
  std::uint64_t records = 0;  // pushed into the store
};

// The references beside the engine, measured once in the first pass.
struct Baselines {
  double quic_single = 0;
  double quic_single_small_writes = 0;  // written in the pump's chunk size
  double quic_many = 0;
  double idle_mib = 0, peak_many_mib = 0;
  Latencies tcp_small;
  double tcp_parallel_rps = 0;
};

// One run of the engine in `mode`: one large download, 100 concurrent downloads and the small
// requests, each through the tunnel. With `baselines`, also the QUIC layer and TCP references.
EngineFigures measure_engine(CaptureMode mode, std::size_t single, Baselines* baselines,
                             std::vector<std::string>& problems) {
  testing::EngineHarness h;
  auto acceptor = std::make_shared<tcp::acceptor>(h.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint local = acceptor->local_endpoint();
  asio::co_spawn(h.io(), accept_http(acceptor), asio::detached);

  // The QUIC layer's own pair, with the same transport settings as the relay connection.
  auto quic_server = test::start_quic_server(h.io().get_executor());
  auto quic_config = test::pinned_client_config(test::certificate_pin(test::relay_certificate().certificate));

  std::shared_ptr<CaptureStore> store;
  if (mode != CaptureMode::None) store = CaptureStore::create(mode == CaptureMode::ExportOnly);
  if (mode == CaptureMode::ExportOnly) {
    // The request log's channel with a reader that takes every summary, as the writer would.
    SummaryChannel channel = SummaryChannel::make();
    store->set_export_sink(std::move(channel.sender));
    std::thread([receiver = std::move(channel.receiver)]() mutable {
      while (receiver.receive()) {
      }
    }).detach();
  }

  EngineFigures f;
  auto& relay = h.start_relay([&](testing::RelaySession& s) -> awaitable<void> {
    (void)co_await s.accept(testing::auth_success("bench"));
    quic::Connection engine = s.connection();

    auto connected = co_await quic::connect(quic_server->local_endpoint(), quic_config);
    auto accepted = co_await quic_server->accept();
    if (!connected.ok() || !accepted.ok()) {
      problems.push_back("QUIC pair not connected");
      h.press_ctrl_c();
      co_return;
    }
    quic::Connection sender = std::move(connected).connection();
    quic::Connection receiver = std::move(*accepted);

    // First, while the heap is still small: the memory figure is then the streams' own.
    if (baselines) baselines->idle_mib = resident_mib();
    const std::string each = request_for(kConcurrentEach);
    auto start = Clock::now();
    // Callables are named before the co_await: GCC 12 destroys temporaries of a co_await twice.
    auto engine_one = [engine, each]() { return fetch_via_engine(engine, each); };
    auto [engine_many, engine_peak] = co_await all_at_once(kConcurrent, engine_one);
    f.many = mib_per_s(engine_many, Clock::now() - start);
    if (baselines) baselines->peak_many_mib = engine_peak;
    if (engine_many < kConcurrent * kConcurrentEach) problems.push_back("engine concurrent: bytes missing");

    if (baselines) {
      start = Clock::now();
      std::size_t got = co_await quic_direct(sender, receiver, single);
      baselines->quic_single = mib_per_s(got, Clock::now() - start);
      if (got != single) problems.push_back(fmt::format("QUIC single: {} of {} bytes", got, single));

      start = Clock::now();
      got = co_await quic_direct(sender, receiver, single, io::kPumpBufferSize);
      baselines->quic_single_small_writes = mib_per_s(got, Clock::now() - start);
    }

    const std::string large = request_for(single);
    start = Clock::now();
    std::size_t got = co_await fetch_via_engine(engine, large);
    f.single = mib_per_s(got, Clock::now() - start);
    if (got < single) problems.push_back(fmt::format("engine single: {} of {} bytes", got, single));

    if (baselines) {
      start = Clock::now();
      auto quic_one = [sender, receiver]() { return quic_direct(sender, receiver, kConcurrentEach); };
      auto [quic_many, quic_peak] = co_await all_at_once(kConcurrent, quic_one);
      (void)quic_peak;
      baselines->quic_many = mib_per_s(quic_many, Clock::now() - start);
    }

    const std::string small = request_for(100);
    auto engine_small = [engine, small]() { return fetch_via_engine(engine, small); };
    auto tcp_small = [local, small]() { return fetch_direct(local, small); };
    f.small = co_await sequential(kSmallRequests, engine_small);
    if (baselines) baselines->tcp_small = co_await sequential(kSmallRequests, tcp_small);
    f.parallel_rps = co_await parallel_rate(kSmallRequests, kParallelClients, engine_small);
    if (baselines) baselines->tcp_parallel_rps = co_await parallel_rate(kSmallRequests, kParallelClients, tcp_small);

    sender.close(0, "done");
    h.press_ctrl_c();
    auto ack = protocol::serialize_message(protocol::DisconnectAck{});
    (void)co_await s.expect_disconnect(ack);
  });
  (void)relay;

  TunnelOptions options = h.options(local.port());
  options.log_requests = false;
  options.capture = store;
  testing::EngineRun run = h.run(options, std::chrono::seconds(600));
  acceptor->close();
  if (!run.end.ok()) problems.push_back("run: " + run.end.error().message());
  if (store) f.records = store->version();
  return f;
}

// The best of a mode's rounds: the highest rate, or with `lower_is_better` the lowest latency.
// On a shared machine the best round is the one least disturbed by others.
template <class Get>
double best_of(const std::vector<EngineFigures>& rounds, Get get, bool lower_is_better = false) {
  double best = get(rounds.front());
  for (const EngineFigures& f : rounds) best = lower_is_better ? std::min(best, get(f)) : std::max(best, get(f));
  return best;
}

// The capture work of one small exchange off the network, averaged: both reads kept, the record
// built, settled and pushed (with an export channel that a thread drains), in microseconds.
double capture_work_us(int exchanges) {
  auto store = CaptureStore::create(false);
  SummaryChannel channel = SummaryChannel::make();
  store->set_export_sink(std::move(channel.sender));
  std::thread drain([receiver = std::move(channel.receiver)]() mutable {
    while (receiver.receive()) {
    }
  });
  const std::string request = request_for(100);
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
  const auto as_bytes = [](const std::string& text) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size());
  };
  const auto start = Clock::now();
  for (int i = 0; i < exchanges; ++i) {
    auto req = std::make_shared<SharedCaptureBuffer>();
    auto resp = std::make_shared<SharedCaptureBuffer>();
    req->keep(*store->budget(), true, as_bytes(request));
    resp->keep(*store->budget(), true, as_bytes(response));
    CaptureBuffer req_bytes = req->take();
    CaptureBuffer resp_bytes = resp->take();
    const std::uint64_t reserved = req_bytes.bytes.size() + resp_bytes.bytes.size();
    CaptureRecord record = build_record(store->take_id(), CaptureTime{}, std::move(req_bytes), std::move(resp_bytes), 0, true);
    store->settle_budget(record, reserved);
    store->push(std::move(record));
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / exchanges;
  store.reset();
  drain.join();
  return us;
}

// A read through a tee whose buffer has stopped keeping (past its cap): what every further 64 KiB
// of a large transfer costs, in nanoseconds.
double tee_read_past_cap_ns(int reads) {
  ByteBudget budget;
  SharedCaptureBuffer buffer;
  const std::vector<std::byte> chunk(io::kPumpBufferSize, std::byte{'x'});
  buffer.keep(budget, true, chunk);
  buffer.keep(budget, true, chunk);
  buffer.keep(budget, true, chunk);  // past the 128 KiB cap
  const auto start = Clock::now();
  for (int i = 0; i < reads; ++i) buffer.keep(budget, true, chunk);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reads;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t single = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512) * kMiB;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  std::vector<std::string> problems;
  Baselines b;
  // The modes take turns, round after round, so that a busy moment of the machine falls on all
  // of them alike; each figure is the best of its rounds.
  std::vector<EngineFigures> by_mode[std::size(kModes)];
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t m = 0; m < std::size(kModes); ++m) {
      by_mode[m].push_back(measure_engine(kModes[m], single, round == 0 && m == 0 ? &b : nullptr, problems));
      if (kModes[m] != CaptureMode::None && by_mode[m].back().records == 0) {
        problems.push_back(fmt::format("{}: nothing was recorded", mode_name(kModes[m])));
      }
    }
  }
  const auto single_of = [](const EngineFigures& f) { return f.single; };
  const auto many_of = [](const EngineFigures& f) { return f.many; };
  const auto p50_of = [](const EngineFigures& f) { return f.small.p50_us; };
  const auto p99_of = [](const EngineFigures& f) { return f.small.p99_us; };
  const auto rps_of = [](const EngineFigures& f) { return f.small.per_second; };
  const auto parallel_of = [](const EngineFigures& f) { return f.parallel_rps; };
  const std::vector<EngineFigures>& plain = by_mode[0];

  fmt::print("loopback, one process, 3 runtime threads (relay, engine and local server share them); "
             "best of {} rounds\n", rounds);
  const double engine_single = best_of(plain, single_of);
  fmt::print("{:<44} engine {:8.1f} MiB/s | QUIC alone {:8.1f} MiB/s | ratio {:.3f}\n",
             fmt::format("one download of {} MiB", single / kMiB), engine_single, b.quic_single,
             engine_single / b.quic_single);
  fmt::print("{:<44} QUIC alone in {} B writes (the pump's) {:8.1f} MiB/s | ratio engine to it {:.3f}\n", "",
             io::kPumpBufferSize, b.quic_single_small_writes, engine_single / b.quic_single_small_writes);
  const double engine_many = best_of(plain, many_of);
  fmt::print("{:<44} engine {:8.1f} MiB/s | QUIC alone {:8.1f} MiB/s | ratio {:.3f}\n",
             fmt::format("{} concurrent downloads of {} MiB", kConcurrent, kConcurrentEach / kMiB), engine_many,
             b.quic_many, engine_many / b.quic_many);
  const double p50 = best_of(plain, p50_of, true), p99 = best_of(plain, p99_of, true);
  fmt::print("{:<44} engine {:8.0f} us p50 {:8.0f} us p99 | TCP {:6.0f} us p50 {:6.0f} us p99 | p50 ratio {:.1f}\n",
             fmt::format("{} small requests, one after another", kSmallRequests), p50, p99, b.tcp_small.p50_us,
             b.tcp_small.p99_us, p50 / b.tcp_small.p50_us);
  const double rps = best_of(plain, rps_of), parallel = best_of(plain, parallel_of);
  fmt::print("{:<44} engine {:8.0f} req/s | TCP {:8.0f} req/s | ratio {:.3f}\n", "  requests per second, one after another",
             rps, b.tcp_small.per_second, rps / b.tcp_small.per_second);
  fmt::print("{:<44} engine {:8.0f} req/s | TCP {:8.0f} req/s | ratio {:.3f}\n",
             fmt::format("  requests per second, {} at a time", kParallelClients), parallel, b.tcp_parallel_rps,
             parallel / b.tcp_parallel_rps);
  fmt::print("resident memory: {:.1f} MiB before the {} engine streams, peak {:.1f} MiB while open (+{:.1f} MiB)\n",
             b.idle_mib, kConcurrent, b.peak_many_mib, b.peak_many_mib - b.idle_mib);

  fmt::print("\ncapture, as a ratio to the same engine without capture (1.000 = no cost; latency: lower is better)\n");
  fmt::print("{:<24} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "", "download", "100 conc.", "req/s",
             "32 at once", "p50", "p99");
  for (std::size_t m = 0; m < std::size(kModes); ++m) {
    const auto& rs = by_mode[m];
    fmt::print("{:<24} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.3f}\n", mode_name(kModes[m]),
               best_of(rs, single_of) / engine_single, best_of(rs, many_of) / engine_many,
               best_of(rs, rps_of) / rps, best_of(rs, parallel_of) / parallel, best_of(rs, p50_of, true) / p50,
               best_of(rs, p99_of, true) / p99);
    fmt::print("{:<24} {:>7.1f} MiB/s {:>6.1f} MiB/s {:>6.0f} /s {:>7.0f} /s {:>7.0f} us {:>7.0f} us\n", "",
               best_of(rs, single_of), best_of(rs, many_of), best_of(rs, rps_of), best_of(rs, parallel_of),
               best_of(rs, p50_of, true), best_of(rs, p99_of, true));
  }
  const double work_us = capture_work_us(20000);
  const double past_cap_ns = tee_read_past_cap_ns(1'000'000);
  fmt::print("\ncapture work of one small exchange (keep both reads, build, settle, push): {:.2f} us = {:.4f} of the "
             "engine's p50 without capture\n", work_us, work_us / p50);
  fmt::print("a 64 KiB read through a tee past its cap: {:.1f} ns = {:.5f} of the time the engine takes for 64 KiB\n",
             past_cap_ns, past_cap_ns / (1e9 * io::kPumpBufferSize / (engine_single * kMiB)));
  for (const auto& problem : problems) fmt::print("PROBLEM: {}\n", problem);
  return problems.empty() ? 0 : 1;
}
