// Datagrams on the wire between our client and server on loopback, seen by a UDP forwarder
// between them: a bulk transfer in each direction uses datagrams far above the 1452 bytes of a
// network path and no larger than the loopback route carries, and arrives intact, also under loss;
// a tunnel's small request, answer and report cost a datagram each, no acknowledgement of their own.
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/async_runner.h"
#include "tests/support/quic_peers.h"

namespace tevla {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;

std::size_t loopback_mtu() {
  std::ifstream in("/sys/class/net/lo/mtu");
  std::size_t mtu = 0;
  in >> mtu;
  return mtu;
}

// Passes datagrams between one client (the first sender on `front`) and the server, recording
// the largest datagram each way and how many went. Runs on a strand of its own until stop(); its loops hold it.
class RecordingForwarder : public std::enable_shared_from_this<RecordingForwarder> {
 public:
  RecordingForwarder(asio::any_io_executor executor, udp::endpoint server)
      : strand_(asio::make_strand(executor)),
        front_(strand_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        back_(strand_) {
    back_.open(udp::v4());
    back_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    back_.connect(server);
    const asio::socket_base::receive_buffer_size big(4 * 1024 * 1024);
    front_.set_option(big);
    back_.set_option(big);
  }

  void start() {
    asio::co_spawn(strand_, upstream(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, downstream(shared_from_this()), asio::detached);
  }
  // Closes both sockets on the strand and waits for that.
  void stop() {
    auto closed = asio::post(strand_, asio::use_future([self = shared_from_this()] {
      boost::system::error_code ignored;
      self->front_.close(ignored);
      self->back_.close(ignored);
    }));
    closed.wait();
  }

  udp::endpoint endpoint() const { return front_.local_endpoint(); }
  std::size_t largest_upstream() const { return largest_up_.load(); }
  std::size_t largest_downstream() const { return largest_down_.load(); }
  // Datagrams either way since the last mark().
  std::size_t datagrams_since_mark() const { return datagrams_.load() - mark_.load(); }
  void mark() { mark_.store(datagrams_.load()); }

 private:
  static void record(std::atomic<std::size_t>& largest, std::size_t n) {
    std::size_t seen = largest.load();
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }

  static awaitable<void> upstream(std::shared_ptr<RecordingForwarder> self) {
    auto& front_ = self->front_;
    auto& back_ = self->back_;
    std::vector<char> buffer(65536);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await front_.async_receive_from(asio::buffer(buffer), from,
                                                         asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec) continue;
      self->client_ = from;
      self->client_known_.store(true);
      record(self->largest_up_, n);
      ++self->datagrams_;
      back_.send(asio::buffer(buffer.data(), n), 0, ec);
    }
  }

  static awaitable<void> downstream(std::shared_ptr<RecordingForwarder> self) {
    auto& front_ = self->front_;
    auto& back_ = self->back_;
    std::vector<char> buffer(65536);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await back_.async_receive(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !back_.is_open()) co_return;
      if (ec || !self->client_known_.load()) continue;
      record(self->largest_down_, n);
      ++self->datagrams_;
      front_.send_to(asio::buffer(buffer.data(), n), self->client_, 0, ec);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  udp::socket front_;
  udp::socket back_;
  udp::endpoint client_;
  std::atomic<bool> client_known_{false};
  std::atomic<std::size_t> largest_up_{0};
  std::atomic<std::size_t> largest_down_{0};
  std::atomic<std::size_t> datagrams_{0};
  std::atomic<std::size_t> mark_{0};
};

using Body = awaitable<std::string> (*)(quic::Connection client, quic::Connection server, RecordingForwarder* forwarder);

struct Forwarded {
  std::string result;
  std::size_t largest_upstream = 0;
  std::size_t largest_downstream = 0;
  std::size_t datagrams = 0;  // since the body's mark()
};

// Connects a client to a fresh server through a forwarder and runs `body` with both ends.
Forwarded run_forwarded(quic::TransportSettings settings, Body body) {
  test::AsyncRunner runner;
  auto server = test::start_quic_server(runner.executor(), settings);
  auto forwarder = std::make_shared<RecordingForwarder>(runner.executor(), server->local_endpoint());
  forwarder->start();
  auto config = test::pinned_client_config(test::certificate_pin(test::relay_certificate().certificate), settings);
  auto result = runner.run([](quic::Server* server, udp::endpoint remote, quic::ClientConfig config,
                              RecordingForwarder* forwarder, Body body) -> awaitable<std::string> {
    auto connected = co_await quic::connect(remote, config);
    if (!connected.ok()) co_return "connect: " + connected.failure().error.chain_text();
    auto accepted = co_await server->accept();
    if (!accepted.ok()) co_return "accept: " + accepted.error().chain_text();
    quic::Connection client = std::move(connected).connection();
    co_return co_await body(client, *accepted, forwarder);
  }(server.get(), forwarder->endpoint(), config, forwarder.get(), body), 60s);
  forwarder->stop();
  return {result, forwarder->largest_upstream(), forwarder->largest_downstream(), forwarder->datagrams_since_mark()};
}

// Sends `size` random bytes client → server and echoes them back; "ok" when both arrive intact.
awaitable<std::string> echo_transfer(quic::Connection client, quic::Connection server, std::size_t size) {
  std::mt19937 random(7);
  std::string payload(size, '\0');
  for (auto& ch : payload) ch = static_cast<char>(random());
  auto stream = co_await client.open_bidi();
  if (!stream.ok()) co_return "open: " + stream.error().message();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, [](quic::Stream stream, const std::string* payload) -> awaitable<void> {
    co_await stream.write(asio::buffer(*payload), true);
  }(*stream, &payload), asio::detached);
  auto peer = co_await server.accept_bidi();
  if (!peer.ok()) co_return "accept: " + peer.error().message();
  auto got = co_await peer->read_to_end(payload.size());
  if (!got.ok()) co_return "upstream: " + got.error().message();
  if (std::string(got->begin(), got->end()) != payload) co_return "corrupted upstream";
  Status echoed = co_await peer->write(asio::buffer(*got), true);
  if (!echoed.ok()) co_return "echo: " + echoed.error().message();
  auto back = co_await stream->read_to_end(payload.size());
  if (!back.ok()) co_return "downstream: " + back.error().message();
  if (std::string(back->begin(), back->end()) != payload) co_return "corrupted downstream";
  co_return "ok";
}

TEST(QuicDatagramSize, LoopbackTransfersUseRouteSizedDatagramsBothWays) {
  const std::size_t mtu = loopback_mtu();
  ASSERT_GT(mtu, 0u);
  if (mtu <= NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE + 28) GTEST_SKIP() << "loopback MTU " << mtu << " is a network's";
  struct Case {
    const char* name;
    double loss;
  };
  const Case cases[] = {{"clean", 0.0}, {"lossy", 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::TransportSettings settings;
    settings.simulated_loss = c.loss;
    auto run = run_forwarded(settings, [](quic::Connection client, quic::Connection server,
                                          RecordingForwarder*) -> awaitable<std::string> {
      co_return co_await echo_transfer(client, server, 4 * 1024 * 1024);
    });
    EXPECT_EQ(run.result, "ok");
    EXPECT_GT(run.largest_upstream, std::size_t{NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE});
    EXPECT_GT(run.largest_downstream, std::size_t{NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE});
    EXPECT_LE(run.largest_upstream, mtu - 28);
    EXPECT_LE(run.largest_downstream, mtu - 28);
  }
}

// One tunnel request at a time, as a single keep-alive visitor makes them: the server opens a
// stream with a small request, the client answers, the server reports the exchange on a stream
// of its own, and the next request follows. Each message's packet can carry the acknowledgement
// owed for the one before; the forwarder counts every datagram there was.
constexpr int kExchanges = 200;

// With `unhurried` the report is sent so (as the relay sends request logs) and the next request
// does not wait for it: the client takes each report after the next request, and the last one
// once it came by its deadline.
awaitable<std::string> small_exchanges(quic::Connection client, quic::Connection server, RecordingForwarder* forwarder,
                                       bool unhurried) {
  const std::string request(70, 'q'), answer(330, 'a'), report(60, 'r');
  auto take_report = [](quic::Connection& client, const std::string& report) -> awaitable<std::string> {
    auto heard = co_await client.accept_uni();
    if (!heard.ok()) co_return "accept report: " + heard.error().message();
    auto text = co_await heard->read_to_end(1024);
    if (!text.ok() || text->size() != report.size()) co_return "report lost";
    co_return "";
  };
  for (int i = 0; i < kExchanges; ++i) {
    if (i == 1) forwarder->mark();  // after the first, which opens the path
    auto out = co_await server.open_bidi();
    if (!out.ok()) co_return "open: " + out.error().message();
    if (!(co_await out->write(asio::buffer(request), true)).ok()) co_return "request not sent";
    auto in = co_await client.accept_bidi();
    if (!in.ok()) co_return "accept: " + in.error().message();
    auto got = co_await in->read_to_end(1024);
    if (!got.ok() || got->size() != request.size()) co_return "request lost";
    if (unhurried && i > 0) {
      std::string failed = co_await take_report(client, report);
      if (!failed.empty()) co_return failed;
    }
    if (!(co_await in->write(asio::buffer(answer), true)).ok()) co_return "answer not sent";
    auto back = co_await out->read_to_end(1024);
    if (!back.ok() || back->size() != answer.size()) co_return "answer lost";
    auto note = co_await server.open_uni();
    if (!note.ok()) co_return "open report: " + note.error().message();
    if (unhurried) note->send_unhurried();
    if (!(co_await note->write(asio::buffer(report), true)).ok()) co_return "report not sent";
    if (!unhurried) {
      std::string failed = co_await take_report(client, report);
      if (!failed.empty()) co_return failed;
    }
  }
  if (unhurried) {
    // Nothing follows the last report: it goes when its deadline passes.
    std::string failed = co_await take_report(client, report);
    if (!failed.empty()) co_return failed;
  }
  co_return "ok";
}

TEST(QuicDatagramSize, SmallExchangesCostADatagramPerMessage) {
#if defined(__SANITIZE_ADDRESS__)
  // There an exchange takes longer than the acknowledgement delay (1 ms), so acknowledgements
  // go alone when it runs out, and the count says nothing about the ones sent at once.
  GTEST_SKIP() << "exchanges under the sanitizers are slower than the acknowledgement delay";
#endif
  struct Case {
    const char* name;
    Body body;
    double at_least, below;  // datagrams per exchange
  };
  const Case cases[] = {
      // Three messages; a fourth datagram was a lone acknowledgement of the report and the next
      // request (and up to seven before acknowledgements waited for packets going out anyway).
      {"reports at once",
       [](quic::Connection c, quic::Connection s, RecordingForwarder* f) { return small_exchanges(c, s, f, false); },
       3.0, 3.5},
      // The report rides with the next request: two datagrams, one each way.
      {"unhurried reports",
       [](quic::Connection c, quic::Connection s, RecordingForwarder* f) { return small_exchanges(c, s, f, true); },
       2.0, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_forwarded(quic::TransportSettings{}, c.body);
    ASSERT_EQ(run.result, "ok");
    const double per_exchange = static_cast<double>(run.datagrams) / (kExchanges - 1);
    // An acknowledgement whose delay (1 ms) runs out on a slow machine may still go alone now
    // and then.
    EXPECT_LT(per_exchange, c.below);
    EXPECT_GE(per_exchange, c.at_least);
  }
}

}  // namespace
}  // namespace tevla
