// QUIC layer throughput on loopback against plain TCP measured in the same run.
// Usage: build/bench/bench_quic_throughput [MiB per single-stream transfer, default 1024]
// Prints MiB/s for one stream each way and for 100 concurrent streams of 1 MiB, CPU seconds per
// GiB (client and server both run in this process) and the peak resident memory.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/async_runner.h"
#include "tests/support/quic_peers.h"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace tevla;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Both protocols write and read in blocks of this size, so the ratio does not reflect different
// buffer sizes.
constexpr std::size_t kBlock = 256 * 1024;
// The row label in main spells this count out as text, so the two have to change together.
constexpr int kConcurrent = 100;

// User plus system time of the whole process, summed over its threads. The difference between two
// calls therefore includes the runtime threads as well as the main thread that waits for them.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports this in KiB. It is a high-water mark that never falls, so the moment of the call
  // decides which runs it covers.
  return usage.ru_maxrss;
}

struct Figure {
  double mib_per_s = 0;
  double cpu_per_gib = 0;
};

// Times one blocking call of `run`. Both results are computed from `bytes` as passed in, not from
// what arrived, so the caller has to compare the received count itself.
template <class F>
Figure measure(std::size_t bytes, F&& run) {
  double cpu = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  run();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  double used = cpu_seconds() - cpu;
  // Scales CPU time to a full GiB so that runs of different sizes compare. For 100 MiB this is
  // about 0.098, so 0.05 CPU seconds are reported as about 0.51 per GiB.
  double gib = static_cast<double>(bytes) / (1024.0 * kMiB);
  return {static_cast<double>(bytes) / kMiB / took.count(), used / gib};
}

// ---- QUIC ------------------------------------------------------------------------------------

awaitable<void> quic_send(quic::Stream stream, std::size_t bytes) {
  std::vector<std::uint8_t> block(kBlock, 0x5a);
  // `sent` advances by a whole block even when the last write is shorter. For 300 KiB the writes
  // are 256 and 44 KiB, then `sent` is 512 KiB and the loop ends. The loop condition keeps `bytes
  // - sent` from wrapping below zero.
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
    if (!(co_await stream.write(asio::buffer(block, std::min(block.size(), bytes - sent)))).ok()) co_return;
  }
  // Ends the stream, which the reader in quic_drain sees as a read of 0 bytes. Without it the
  // reader would go on waiting for more data.
  co_await stream.finish();
}

// A clean end and a failed read both return the count so far, so only comparing the total with the
// expected size tells them apart.
awaitable<std::size_t> quic_drain(quic::Stream stream) {
  std::vector<std::uint8_t> buf(kBlock);
  std::size_t total = 0;
  while (true) {
    auto n = co_await stream.read_some(asio::buffer(buf));
    if (!n.ok() || *n == 0) co_return total;
    total += *n;
  }
}

// One uni stream from `from` to `to`; completes when every byte was read.
awaitable<std::size_t> quic_one_stream(quic::Connection from, quic::Connection to, std::size_t bytes) {
  auto stream = co_await from.open_uni();
  if (!stream.ok()) co_return 0;
  // The sender has to run before and beside the accept. In QUIC the peer learns of a stream from
  // its first frames, and flow control stalls a writer that nobody reads from, so awaiting the
  // send first could block for good.
  asio::co_spawn(co_await asio::this_coro::executor, quic_send(*stream, bytes), asio::detached);
  auto peer = co_await to.accept_uni();
  if (!peer.ok()) co_return 0;
  auto got = co_await quic_drain(*peer);
  co_return got;
}

// Sends 1 MiB on each of the concurrent streams from client to server. One coroutine accepts, one
// per stream drains, one per stream sends, and this one waits on the shared `finished` count
// before it returns the total.
awaitable<std::size_t> quic_many_streams(quic::Connection client, quic::Connection server) {
  auto executor = co_await asio::this_coro::executor;
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  // The lambda takes parameters instead of captures because its closure is a temporary that is
  // gone after this statement, while parameters live in the coroutine frame. The shared pointers
  // keep the counters alive for the detached work.
  asio::co_spawn(executor, [](quic::Connection server, std::shared_ptr<std::atomic<std::size_t>> received,
                              std::shared_ptr<std::atomic<int>> finished) -> awaitable<void> {
    for (int i = 0; i < kConcurrent; ++i) {
      auto peer = co_await server.accept_uni();
      if (!peer.ok()) co_return;
      // Each stream gets its own drain, so the accept loop goes straight on to the next stream and
      // all of them are read concurrently.
      asio::co_spawn(co_await asio::this_coro::executor,
                     [](quic::Stream s, std::shared_ptr<std::atomic<std::size_t>> received,
                        std::shared_ptr<std::atomic<int>> finished) -> awaitable<void> {
                       *received += co_await quic_drain(s);
                       // Counted only after the bytes were added to `received`, so whoever sees
                       // the full count also sees the full total.
                       ++*finished;
                     }(*peer, received, finished),
                     asio::detached);
    }
  }(server, received, finished), asio::detached);
  for (int i = 0; i < kConcurrent; ++i) {
    auto stream = co_await client.open_uni();
    if (!stream.ok()) break;
    asio::co_spawn(executor, quic_send(*stream, kMiB), asio::detached);
  }
  // Polls every millisecond, so the end is noticed slightly late: for 100 MiB at 1000 MiB/s, 1 ms
  // in 100 ms is about 1 %. tcp_transfer waits the same way, so both sides carry this cost.
  asio::steady_timer timer(executor);
  while (finished->load() < kConcurrent) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(use_awaitable);
  }
  co_return received->load();
}

// ---- TCP -------------------------------------------------------------------------------------

awaitable<void> tcp_send(tcp::socket socket, std::size_t bytes) {
  std::vector<std::uint8_t> block(kBlock, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
    co_await asio::async_write(socket, asio::buffer(block, std::min(block.size(), bytes - sent)), use_awaitable);
  }
  // Sends the end of the stream after the written data, the TCP counterpart of finish() in
  // quic_send. tcp_drain returns on it.
  socket.shutdown(tcp::socket::shutdown_send);
}

awaitable<std::size_t> tcp_drain(tcp::socket& socket) {
  std::vector<std::uint8_t> buf(kBlock);
  std::size_t total = 0;
  while (true) {
    boost::system::error_code ec;
    // The end of the stream arrives as an error code. Redirecting it into `ec` keeps it from being
    // thrown, which would lose the total.
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    total += n;
    if (ec) co_return total;
  }
}

awaitable<std::size_t> tcp_transfer(int connections, std::size_t bytes_each) {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, and the connect below reads it back from the
  // acceptor.
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < connections; ++i) {
    tcp::socket out(executor);
    // The kernel completes a loopback connect from the listen queue, so it can finish before the
    // accept is called. Taking them in turn pairs each `out` with its own `in`.
    co_await out.async_connect(acceptor.local_endpoint(), use_awaitable);
    auto in = co_await acceptor.async_accept(use_awaitable);
    asio::co_spawn(executor, tcp_send(std::move(out), bytes_each), asio::detached);
    // The socket is moved into the coroutine frame, which has to own it because tcp_drain only
    // borrows a reference.
    asio::co_spawn(executor, [](tcp::socket in, std::shared_ptr<std::atomic<std::size_t>> received,
                                std::shared_ptr<std::atomic<int>> finished) -> awaitable<void> {
      *received += co_await tcp_drain(in);
      ++*finished;
    }(std::move(in), received, finished), asio::detached);
  }
  asio::steady_timer timer(executor);
  while (finished->load() < connections) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(use_awaitable);
  }
  co_return received->load();
}

void print(const char* name, const Figure& quic, const Figure& tcp) {
  // A ratio above 1 means QUIC was faster: 900 against 1200 MiB/s prints 0.750.
  fmt::print("{:<34} QUIC {:8.1f} MiB/s {:6.2f} CPU s/GiB | TCP {:8.1f} MiB/s {:6.2f} CPU s/GiB | ratio {:.3f}\n", name,
             quic.mib_per_s, quic.cpu_per_gib, tcp.mib_per_s, tcp.cpu_per_gib, quic.mib_per_s / tcp.mib_per_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t single = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024) * kMiB;
  test::AsyncRunner runner(2);
  auto server = test::start_quic_server(runner.executor());
  auto config = test::pinned_client_config(test::certificate_pin(test::relay_certificate().certificate));
  auto remote = server->local_endpoint();
  // Sets up the single connection that all three QUIC runs share, so its handshake is outside the
  // timed part, whereas tcp_transfer connects inside it. A failure throws, since nothing can be
  // measured without both ends.
  auto [client, server_conn] = runner.run([](quic::Server* server, asio::ip::udp::endpoint remote,
                                             quic::ClientConfig config) -> awaitable<std::pair<quic::Connection, quic::Connection>> {
    auto connected = co_await quic::connect(remote, config);
    if (!connected.ok()) throw std::runtime_error(connected.failure().error.chain_text());
    auto accepted = co_await server->accept();
    if (!accepted.ok()) throw std::runtime_error(accepted.error().chain_text());
    co_return std::pair{std::move(connected).connection(), std::move(*accepted)};
  }(server.get(), remote, config));
  auto limit = std::chrono::minutes(10);

  std::size_t got = 0;
  Figure quic_up = measure(single, [&] { got = runner.run(quic_one_stream(client, server_conn, single), limit); });
  if (got != single) fmt::print("upload incomplete: {} of {} bytes\n", got, single);
  // Swapping the two connections makes the server open the stream and the client drain it.
  Figure quic_down = measure(single, [&] { got = runner.run(quic_one_stream(server_conn, client, single), limit); });
  if (got != single) fmt::print("download incomplete: {} of {} bytes\n", got, single);
  Figure quic_many = measure(kConcurrent * kMiB, [&] { got = runner.run(quic_many_streams(client, server_conn), limit); });
  if (got != kConcurrent * kMiB) fmt::print("concurrent incomplete: {} bytes\n", got);
  // Taken before the TCP runs, which could otherwise raise the peak.
  long quic_peak = peak_rss_kib();

  // This one TCP figure is the baseline for both QUIC directions.
  Figure tcp_one = measure(single, [&] { runner.run(tcp_transfer(1, single), limit); });
  Figure tcp_many = measure(kConcurrent * kMiB, [&] { runner.run(tcp_transfer(kConcurrent, kMiB), limit); });

  fmt::print("loopback, 2 runtime threads, {} MiB per single-stream transfer\n", single / kMiB);
  print("one stream, client to server", quic_up, tcp_one);
  print("one stream, server to client", quic_down, tcp_one);
  print("100 concurrent streams of 1 MiB", quic_many, tcp_many);
  fmt::print("peak resident memory after the QUIC runs: {:.1f} MiB\n", static_cast<double>(quic_peak) / 1024.0);
  client.close(0, "done");
  return 0;
}
