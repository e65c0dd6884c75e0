// HTTP/1.1 load generator for bench/tunnel_vs_peers: keeps N keep-alive connections busy with GET
// requests for a while and prints requests/s and latency percentiles, or downloads one large
// body and prints its throughput. Output is one JSON object on standard output.
//
//   bench_http_load --port P --host HOST --path /small --connections 32 --seconds 5
//   bench_http_load --port P --host HOST --path /big --download
//   bench_http_load --port P --host H1,H2,... --connections 2000 --threads 4 --seconds 5
//   bench_http_load --port P --host HOST --path /small --connections 50 --rate 10000 --seconds 5
// With several hosts, connection i asks for host i modulo their number (many tunnels); with
// --threads the connections are spread over that many event-loop threads. With --rate each
// connection sends its next request at its own fixed pace (rate / connections per second) instead
// of as soon as the answer came, so that a way's CPU per request is measured at the same load for
// every way rather than at whatever rate saturates it; a request that falls behind is sent at once.
//
// Responses must carry Content-Length (nginx's static files do); written for loopback.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::uint16_t port = 0;
  std::vector<std::string> hosts{"localhost"};
  int threads = 1;
  std::string path = "/";
  int connections = 32;
  double seconds = 5;
  double rate = 0;  // requests per second over all connections; 0: each as soon as possible
  bool download = false;
};

struct Totals {
  std::vector<double> latencies_ms;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
};

// Reads one response (head + Content-Length body) from `socket`, with `buffer` carrying what was
// read beyond it. Returns the body size, or -1 on error.
asio::awaitable<long long> read_response(tcp::socket& socket, std::string& buffer) {
  std::size_t end;
  char chunk[65536];
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
    if (ec) co_return -1;
    buffer.append(chunk, n);
  }
  std::string head = buffer.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) co_return -1;
  const long long length = std::stoll(head.substr(field + 17));
  buffer.erase(0, end + 4);
  long long remaining = length;
  const long long have = std::min<long long>(remaining, static_cast<long long>(buffer.size()));
  buffer.erase(0, static_cast<std::size_t>(have));
  remaining -= have;
  while (remaining > 0) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
    if (ec) co_return -1;
    const long long take = std::min<long long>(remaining, static_cast<long long>(n));
    remaining -= take;
    if (static_cast<long long>(n) > take) buffer.append(chunk + take, n - static_cast<std::size_t>(take));
  }
  co_return length;
}

asio::awaitable<void> worker(const Options& options, const std::string& host, Clock::time_point stop, Totals& totals,
                             bool once = false, Clock::duration offset = {}) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), options.port}, kAwait);
  if (ec) {
    ++totals.errors;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", options.path, host);
  std::string buffer;
  const auto period = options.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             static_cast<double>(options.connections) / options.rate))
                                       : Clock::duration{};
  asio::steady_timer pace(socket.get_executor());
  auto due = Clock::now() + offset;
  do {
    if (period.count() > 0) {
      // Latency counts from when the request was due, so a way that falls behind shows it.
      pace.expires_at(due);
      co_await pace.async_wait(kAwait);
    }
    const auto started = period.count() > 0 ? due : Clock::now();
    due += period;
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(request), kAwait);
    if (wec) {
      ++totals.errors;
      co_return;
    }
    const long long body = co_await read_response(socket, buffer);
    if (body < 0) {
      ++totals.errors;
      co_return;
    }
    totals.bytes += static_cast<std::uint64_t>(body);
    totals.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  } while (!once && Clock::now() < stop);
}

double percentile(std::vector<double>& values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (flag == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (flag == "--host") {
      options.hosts.clear();
      std::string list = value();
      for (std::size_t start = 0; start <= list.size();) {
        const auto comma = std::min(list.find(',', start), list.size());
        if (comma > start) options.hosts.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (flag == "--threads") options.threads = std::max(1, std::stoi(value()));
    else if (flag == "--path") options.path = value();
    else if (flag == "--connections") options.connections = std::stoi(value());
    else if (flag == "--seconds") options.seconds = std::stod(value());
    else if (flag == "--rate") options.rate = std::stod(value());
    else if (flag == "--download") options.download = true;
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  const int loops = options.download ? 1 : options.threads;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Totals> per_loop(static_cast<std::size_t>(loops));
  for (int i = 0; i < loops; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  const auto started = Clock::now();
  if (options.download) {
    asio::co_spawn(*contexts[0], worker(options, options.hosts[0], started, per_loop[0], /*once=*/true), asio::detached);
  } else {
    const auto stop = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    for (int i = 0; i < options.connections; ++i) {
      const auto loop = static_cast<std::size_t>(i % loops);
      // Paced connections start spread over one period, so the load is even from the start.
      const auto offset = options.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(static_cast<double>(i) / options.rate))
                                           : Clock::duration{};
      asio::co_spawn(*contexts[loop], worker(options, options.hosts[static_cast<std::size_t>(i) % options.hosts.size()],
                                             stop, per_loop[loop], /*once=*/false, offset),
                     asio::detached);
    }
  }
  std::vector<std::thread> runners;
  for (int i = 1; i < loops; ++i) runners.emplace_back([&context = *contexts[static_cast<std::size_t>(i)]] { context.run(); });
  contexts[0]->run();
  for (auto& runner : runners) runner.join();
  Totals totals;
  for (Totals& part : per_loop) {
    totals.latencies_ms.insert(totals.latencies_ms.end(), part.latencies_ms.begin(), part.latencies_ms.end());
    totals.bytes += part.bytes;
    totals.errors += part.errors;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double requests = static_cast<double>(totals.latencies_ms.size());
  std::printf("{\"requests\":%.0f,\"errors\":%llu,\"seconds\":%.3f,\"rps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
              "\"p999_ms\":%.3f,\"max_ms\":%.3f,\"bytes\":%llu,\"mib_per_s\":%.1f}\n",
              requests, static_cast<unsigned long long>(totals.errors), elapsed, requests / elapsed,
              percentile(totals.latencies_ms, 0.50), percentile(totals.latencies_ms, 0.99),
              percentile(totals.latencies_ms, 0.999), percentile(totals.latencies_ms, 1.0),
              static_cast<unsigned long long>(totals.bytes),
              static_cast<double>(totals.bytes) / (1024.0 * 1024.0) / elapsed);
  return totals.errors == 0 ? 0 : 1;
}
