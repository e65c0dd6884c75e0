// The QUIC layer end to end on loopback: our client against our server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <numeric>
#include <random>
#include <string>

#include "common/quic/detail/block_pool.h"
#include "tests/support/async_runner.h"
#include "tests/support/quic_peers.h"

namespace tevla {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Reads come back as raw bytes. The tests turn them into strings so that payloads compare directly
// and failures print readably.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The result is a view, not a copy, so the string must outlive the write that uses it. A temporary
// inside a co_await expression does: it stays alive in the coroutine frame until the whole
// expression has finished, suspensions included. Storing the view of a temporary in a variable
// first would leave it dangling.
asio::const_buffer bytes_of(const std::string& s) { return asio::buffer(s); }

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer malloc is served by the sanitizer's own allocator, which glibc's counters
// do not describe, so the number has to come from its runtime. Declaring the function by hand
// avoids needing the sanitizer's header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t heap_in_use() {
  // glibc counts large allocations that it maps separately (hblkhd) apart from those inside its
  // arenas (uordblks). Leaving either out would let growth of that kind go unnoticed.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

// Gives each test a loopback server and one connected pair of handles, one for each end of the
// same connection. Tests copy the handles into coroutines that AsyncRunner drives to completion,
// and check the outcome afterwards in the test body. Tests that expect the connect to fail set up
// server_ themselves, because start() throws in that case.
class QuicTransportTest : public ::testing::Test {
 protected:
  // Starts a server with `server_settings` and connects a client with `client_settings`.
  void start(quic::TransportSettings server_settings = {}, quic::TransportSettings client_settings = {},
             bool ipv6 = false) {
    // May be called again within one test, as the loops over cases do. The assignment then
    // destroys the previous server, while the previous connection handles stay until the new pair
    // replaces them at the end.
    server_ = test::start_quic_server(runner_.executor(), server_settings, ipv6);
    // The client accepts the server by the pin of the relay certificate, so the server started
    // above must be presenting that same certificate.
    auto pin = test::certificate_pin(test::relay_certificate().certificate);
    auto config = test::pinned_client_config(pin, client_settings);
    auto remote = server_->local_endpoint();
    auto pair = runner_.run([](quic::Server* server, asio::ip::udp::endpoint remote,
                               quic::ClientConfig config) -> awaitable<std::pair<quic::Connection, quic::Connection>> {
      // The connect is awaited before the accept, so the server has to keep a connection that
      // finished its handshake until someone accepts it. Either failure throws, since there would
      // be no pair to return.
      auto connected = co_await quic::connect(remote, config);
      if (!connected.ok()) throw std::runtime_error("connect: " + connected.failure().error.chain_text());
      auto accepted = co_await server->accept();
      if (!accepted.ok()) throw std::runtime_error("accept: " + accepted.error().chain_text());
      co_return std::pair{std::move(connected).connection(), std::move(*accepted)};
    }(server_.get(), remote, config));
    client_ = std::move(pair.first);
    server_conn_ = std::move(pair.second);
  }

  // Declared first so that it is destroyed last. Members go in reverse order, so the connection
  // handles and then the server are released while the runner whose executor the server was given
  // still exists.
  test::AsyncRunner runner_;
  std::unique_ptr<quic::Server> server_;
  quic::Connection client_;
  quic::Connection server_conn_;
};

// Both ends must report the same protocol, and the address the client talks to must be the one the
// server says it is bound to. An open connection has no close reason.
TEST_F(QuicTransportTest, HandshakeAgreesOnAlpnBothSides) {
  start();
  EXPECT_EQ(client_.alpn(), "h3");
  EXPECT_EQ(server_conn_.alpn(), "h3");
  EXPECT_EQ(client_.remote_endpoint(), server_->local_endpoint());
  EXPECT_FALSE(client_.close_reason().has_value());
}

TEST_F(QuicTransportTest, BidirectionalStreamWithHalfClose) {
  start();
  // Coroutines in these tests report a failed step by returning a text, which the test body then
  // compares. The ASSERT macros of gtest use a plain return, which a coroutine may not contain.
  auto result = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::string> {
    auto stream = co_await client.open_bidi();
    if (!stream.ok()) co_return "open: " + stream.error().message();
    // The client finishes its side first; the server answers after seeing the FIN.
    if (auto s = co_await stream->write(bytes_of("ping"), true); !s.ok()) co_return "write: " + s.error().message();
    auto peer = co_await server.accept_bidi();
    if (!peer.ok()) co_return "accept: " + peer.error().message();
    // Completes only because the client's write carried the FIN; with the stream still open it
    // would go on waiting for more. The limit of 100 is far above the 4 bytes sent.
    auto request = co_await peer->read_to_end(100);
    if (!request.ok()) co_return "server read: " + request.error().message();
    // Ends the answer with a separate finish(), where the client passed the flag to write(). Both
    // ways of sending a FIN are covered by this one exchange.
    co_await peer->write(bytes_of("pong:" + text_of(*request)));
    co_await peer->finish();
    auto answer = co_await stream->read_to_end(100);
    if (!answer.ok()) co_return "client read: " + answer.error().message();
    co_return text_of(*answer);
  }(client_, server_conn_));
  EXPECT_EQ(result, "pong:ping");
}


// Connects by hand, because start() would throw on the failure that is wanted here. The text set
// by the client's own certificate check must come back unchanged as the error message.
TEST_F(QuicTransportTest, RefusingVerifierFailsTheHandshakeWithItsText) {
  server_ = test::start_quic_server(runner_.executor());
  auto config = test::pinned_client_config("0000");
  auto failure = runner_.run([](asio::ip::udp::endpoint remote, quic::ClientConfig config) -> awaitable<std::string> {
    auto connected = co_await quic::connect(remote, config);
    if (connected.ok()) co_return "connected";
    // The non-fatal EXPECT is usable inside a coroutine. It pins the failure to the handshake, so
    // a failure at another stage is not mistaken for the refused certificate.
    EXPECT_EQ(connected.failure().stage, quic::ConnectFailure::Stage::Handshake);
    co_return connected.failure().error.message();
  }(server_->local_endpoint(), config));
  EXPECT_EQ(failure, "certificate pin mismatch");
}

TEST_F(QuicTransportTest, ServerRefusesAClientWithoutItsAlpn) {
  server_ = test::start_quic_server(runner_.executor());
  // The pin is the right one, so the ALPN list replaced below is the only thing that differs from
  // the configuration start() uses.
  auto config = test::pinned_client_config(test::certificate_pin(test::relay_certificate().certificate));
  config.alpn = {"hq-interop"};
  auto stage = runner_.run([](asio::ip::udp::endpoint remote, quic::ClientConfig config) -> awaitable<int> {
    auto connected = co_await quic::connect(remote, config);
    // Marks a connect that went through, so that the comparison below reports it as a failed test.
    if (connected.ok()) co_return -1;
    co_return static_cast<int>(connected.failure().stage);
  }(server_->local_endpoint(), config));
  EXPECT_EQ(stage, static_cast<int>(quic::ConnectFailure::Stage::Handshake));
}

// The client's local address is checked too: it shows that the client's socket followed the
// address family of the remote endpoint.
TEST_F(QuicTransportTest, IPv6Loopback) {
  start({}, {}, /*ipv6=*/true);
  EXPECT_TRUE(client_.local_endpoint().address().is_v6());
  EXPECT_EQ(client_.alpn(), "h3");
}

// One payload each way over every kind of stream, opened by either side.
TEST_F(QuicTransportTest, StreamsOfBothKindsFromBothSides) {
  start();
  struct Case {
    bool bidi;
    bool client_opens;
  };
  // The four cases share one connection, so each also runs after the streams of the earlier ones.
  // A stream left over in an accept queue would be picked up by a later case and show there.
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "bidi=" << c.bidi << " client_opens=" << c.client_opens);
    auto opener = c.client_opens ? client_ : server_conn_;
    auto acceptor = c.client_opens ? server_conn_ : client_;
    auto result = runner_.run([](quic::Connection opener, quic::Connection acceptor, bool bidi) -> awaitable<std::string> {
      // (No co_await inside ?: — GCC 12 miscompiles it.)
      Result<quic::Stream> stream = Error("unset");
      // Result gets a placeholder error so that the variable exists before the branch; one of the
      // two awaits then replaces it.
      if (bidi) {
        stream = co_await opener.open_bidi();
      } else {
        stream = co_await opener.open_uni();
      }
      if (!stream.ok()) co_return "open: " + stream.error().message();
      // The whole payload is written before the other side reads anything, so the default stream
      // window and send buffer together must have room for 100,000 bytes. With less room the write
      // would wait for a reader that has not started yet.
      std::string payload(100'000, 'x');
      if (auto s = co_await stream->write(bytes_of(payload), true); !s.ok()) co_return "write: " + s.error().message();
      Result<quic::Stream> peer = Error("unset");
      if (bidi) {
        peer = co_await acceptor.accept_bidi();
      } else {
        peer = co_await acceptor.accept_uni();
      }
      if (!peer.ok()) co_return "accept: " + peer.error().message();
      // The accepting side must see the same kind of stream as the opener and must not take it for
      // one of its own.
      if (peer->bidirectional() != bidi || peer->locally_opened()) co_return "wrong stream kind";
      auto got = co_await peer->read_to_end(1'000'000);
      if (!got.ok()) co_return "read: " + got.error().message();
      if (text_of(*got) != payload) co_return "payload differs";
      // A unidirectional stream has no way back, so the case ends here with a text of its own.
      if (!bidi) co_return "ok";
      // Uses the direction that the opener's FIN left open. The opener's read below ends on the
      // FIN sent with this answer.
      co_await peer->write(bytes_of("answer"), true);
      auto answer = co_await stream->read_to_end(100);
      co_return answer.ok() ? text_of(*answer) : "answer: " + answer.error().message();
    }(opener, acceptor, c.bidi));
    EXPECT_EQ(result, c.bidi ? "answer" : "ok");
  }
}

// A limit of 70,000 lets exactly 70,000 bytes through, and one byte more turns the read into an
// error instead of a shortened result.
TEST_F(QuicTransportTest, ReadToEndLimitIsInclusive) {
  start();
  for (std::size_t extra : {0u, 1u}) {
    auto result = runner_.run([](quic::Connection client, quic::Connection server, std::size_t extra) -> awaitable<std::string> {
      constexpr std::size_t kLimit = 70'000;
      auto stream = co_await client.open_uni();
      // The temporary string lives until this co_await finishes, so the view passed to write()
      // stays valid throughout. As nobody reads yet, window and send buffer must be able to take
      // 70,001 bytes.
      co_await stream->write(bytes_of(std::string(kLimit + extra, 'a')), true);
      auto peer = co_await server.accept_uni();
      auto got = co_await peer->read_to_end(kLimit);
      co_return got.ok() ? std::to_string(got->size()) : got.error().message();
    }(client_, server_conn_, extra));
    EXPECT_EQ(result, extra == 0 ? "70000" : "stream too long");
  }
}

TEST_F(QuicTransportTest, ResetIsSeenByTheReaderAndStopSendingByTheWriter) {
  start();
  // Also a stream reset before any of it went out: the peer still gets the stream and its reset.
  for (const std::string written : {"partial", ""}) {
    SCOPED_TRACE("written: '" + written + "'");
    // The reader must get the reset with its code, not a short but successful read, even when some
    // bytes were written before it.
    auto reset = runner_.run([](quic::Connection client, quic::Connection server, std::string written) -> awaitable<std::string> {
      auto stream = co_await client.open_bidi();
      // The empty case skips the write altogether, so that reset() is the first thing that happens
      // to the stream after it is opened.
      if (!written.empty()) co_await stream->write(bytes_of(written));
      stream->reset(7);
      auto peer = co_await server.accept_bidi();
      auto got = co_await peer->read_to_end(1000);
      co_return got.ok() ? "read ok" : got.error().message();
    }(client_, server_conn_, written), 10s);
    EXPECT_EQ(reset, "stream reset by peer (code 7)");
  }

  // The other direction: the reader says it wants no more, and the writer learns of it through a
  // failing write.
  auto stopped = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::string> {
    auto stream = co_await client.open_bidi();
    co_await stream->write(bytes_of("first"));
    auto peer = co_await server.accept_bidi();
    peer->stop_sending(5);
    std::string block(16 * 1024, 'b');
    // The request has to travel to the writer first, so some early writes may still succeed. The
    // bound of 10,000 blocks of 16 KiB, about 156 MiB, keeps the loop finite if writes go on
    // succeeding.
    for (int i = 0; i < 10'000; ++i) {
      auto s = co_await stream->write(bytes_of(block));
      if (!s.ok()) co_return s.error().message();
    }
    co_return "never stopped";
  }(client_, server_conn_));
  EXPECT_EQ(stopped, "stream stopped by peer");
}

TEST_F(QuicTransportTest, CloseCodeAndReasonReachThePeerInBothDirections) {
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    // Every case needs a new connection, since the one before it ended closed.
    start();
    auto closer = client_closes ? client_ : server_conn_;
    auto peer = client_closes ? server_conn_ : client_;
    auto seen = runner_.run([](quic::Connection closer, quic::Connection peer) -> awaitable<quic::CloseReason> {
      // The close is not awaited; the peer's closed() is what shows that it has arrived. Both
      // coroutine parameters are handles to one connection, seen from its two ends.
      closer.close(3, "going away");
      co_return co_await peer.closed();
    }(closer, peer));
    // The two ends describe the same event differently: the peer sees an application close with
    // code and reason, while the closer's own reason below has the kind Local.
    EXPECT_EQ(seen.kind, quic::CloseReason::Kind::Application);
    EXPECT_TRUE(seen.by_peer);
    EXPECT_EQ(seen.code, 3u);
    EXPECT_EQ(seen.reason, "going away");
    EXPECT_EQ(seen.text(), "closed by peer with code 3: going away");
    auto own = closer.close_reason();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->kind, quic::CloseReason::Kind::Local);
    // Streams of a closed connection fail with its close text.
    auto open = runner_.run([](quic::Connection peer) -> awaitable<std::string> {
      auto stream = co_await peer.open_bidi();
      co_return stream.ok() ? "opened" : stream.error().message();
    }(peer));
    EXPECT_EQ(open, "closed by peer with code 3: going away");
  }
}

// Several coroutines wait for one connection's end; two in the middle of the queue give up
// first. Those leave the connection open, the others all see how it ended, and a wait after
// the end returns at once.
TEST_F(QuicTransportTest, ManyClosedWaitersSomeCancelled) {
  start();
  auto result = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    // Of the 8 waits, 2 give up and 6 must see the end. The wait made directly by this coroutine
    // and the late one come on top of these and are not counted in Seen.
    constexpr int kWaiters = 8;
    struct Seen {
      std::mutex mutex;
      std::vector<std::string> closed;  // texts of the waits that saw the end
      int gave_up = 0;
      // Takes the mutex itself, so it must not be called by code that already holds it: std::mutex
      // is not recursive. The final checks below hold the lock and therefore read the fields
      // directly.
      int done() {
        std::lock_guard lock(mutex);
        return static_cast<int>(closed.size()) + gave_up;
      }
    };
    auto executor = co_await asio::this_coro::executor;
    // Shared ownership, because the detached waiters may still be running when this coroutine
    // returns early with an error text.
    auto seen = std::make_shared<Seen>();
    for (int i = 0; i < kWaiters; ++i) {
      // Positions 2 and 5 of 0 to 7 have waiters on both sides, so each cancelled wait has to be
      // taken out from between others that must still be woken.
      bool gives_up = i == 2 || i == 5;
      // Everything the task needs is passed as a parameter, which is copied or moved into the
      // coroutine frame. Captures would live in the lambda object, which is gone at the end of
      // this statement while the detached coroutine runs on.
      asio::co_spawn(executor, [](quic::Connection client, std::shared_ptr<Seen> seen, bool gives_up) -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, gives_up ? 100ms : 1h);
        // The operator waits for whichever finishes first and cancels the other, so a timer that
        // wins cancels the pending closed(). One hour is far longer than the test, so the other
        // six can end only through the connection.
        auto raced = co_await (client.closed() || timer.async_wait(use_awaitable));
        // Taken after the last suspension, so the lock is not held across a co_await, where the
        // coroutine might resume on another thread.
        std::lock_guard lock(seen->mutex);
        if (raced.index() == 0) {
          seen->closed.push_back(std::get<0>(raced).text());
        } else {
          ++seen->gave_up;
        }
      }(client, seen, gives_up), asio::detached);
    }
    asio::steady_timer timer(executor);
    // Polls for at most 100 times 20 ms, two seconds, until both short waits have given up.
    // Closing earlier could let them see the end instead and spoil the counts.
    for (int waited = 0; waited < 100 && seen->done() < 2; ++waited) {
      timer.expires_after(20ms);
      co_await timer.async_wait(use_awaitable);
    }
    if (client.close_reason()) co_return "a cancelled wait closed the connection";
    // The connection still works after the cancelled waits.
    auto stream = co_await client.open_bidi();
    if (!stream.ok()) co_return "open: " + stream.error().message();
    co_await stream->write(bytes_of("still open"), true);
    auto peer = co_await server.accept_bidi();
    auto got = co_await peer->read_to_end(100);
    if (!got.ok() || text_of(*got) != "still open") co_return "stream after the cancelled waits failed";

    server.close(9, "enough");
    // Once this wait has returned, the connection has ended, but the other waiters may not have
    // recorded it yet. The loop after it gives them up to two seconds.
    auto last = co_await client.closed();
    for (int waited = 0; waited < 100 && seen->done() < kWaiters; ++waited) {
      timer.expires_after(20ms);
      co_await timer.async_wait(use_awaitable);
    }
    // Starts after the end, so no further event will come to wake it: it has to answer from the
    // stored reason.
    auto again = co_await client.closed();
    std::lock_guard lock(seen->mutex);
    if (seen->gave_up != 2) co_return "waits given up: " + std::to_string(seen->gave_up);
    if (seen->closed.size() != kWaiters - 2) co_return "waits that saw the end: " + std::to_string(seen->closed.size());
    // Every waiter must report the same text as the wait made here, whatever its place in the
    // queue.
    for (const auto& text : seen->closed) {
      if (text != last.text()) co_return "a waiter saw " + text;
    }
    if (again.text() != last.text()) co_return "a late wait saw " + again.text();
    co_return last.text();
  }(client_, server_conn_));
  EXPECT_EQ(result, "closed by peer with code 9: enough");
}

// An answer written just before close() reaches the peer whole, and then the close; a peer that
// reads nothing holds the close up only briefly.
TEST_F(QuicTransportTest, CloseDeliversWhatWasWrittenFirst) {
  for (bool client_reads : {true, false}) {
    SCOPED_TRACE(client_reads ? "client reads" : "client reads nothing");
    quic::TransportSettings client_settings;
    // Makes the close overtake the data if it can: the answer is 2 MiB, 32 times this window, so
    // most of it is still waiting on the server when close() is called.
    client_settings.stream_receive_window = 64 * 1024;
    start({}, client_settings);
    auto result = runner_.run([](quic::Connection client, quic::Connection server, bool client_reads) -> awaitable<std::string> {
      auto stream = co_await client.open_bidi();
      co_await stream->write(bytes_of("question"), true);
      auto peer = co_await server.accept_bidi();
      auto request = co_await peer->read_to_end(100);
      if (!request.ok()) co_return "server read: " + request.error().message();
      // The write below is awaited while the client reads nothing, so whatever exceeds the 64 KiB
      // window must fit into the server's default send buffer.
      std::string answer(2 * 1024 * 1024, '\0');
      // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
      // block sizes. A block lost, doubled or swapped then shifts the pattern and shows up in the
      // comparison.
      for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i % 251);
      if (auto s = co_await peer->write(bytes_of(answer)); !s.ok()) co_return "write: " + s.error().message();
      if (auto s = co_await peer->finish(); !s.ok()) co_return "finish: " + s.error().message();
      server.close(4, "answered");
      // In the other case the data cannot drain, as the client gives no new credit. The close must
      // still arrive within the 10 seconds given to the run.
      if (client_reads) {
        auto got = co_await stream->read_to_end(answer.size());
        if (!got.ok()) co_return "client read: " + got.error().message();
        if (text_of(*got) != answer) co_return "answer differs";
      }
      // Asked after the read, so the first case proves that the data came through before the close
      // was allowed to end the stream.
      auto how = co_await client.closed();
      co_return how.text();
    }(client_, server_conn_, client_reads), 10s);
    EXPECT_EQ(result, "closed by peer with code 4: answered");
  }
}

TEST_F(QuicTransportTest, IdleConnectionTimesOutUnlessKeptAlive) {
  for (bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "no keep-alive");
    quic::TransportSettings settings;
    // Without traffic the connection should end well inside the 2 second wait. With keep-alive
    // there are four intervals of 150 ms to one idle period of 600 ms, so it should outlive more
    // than three such periods.
    settings.idle_timeout = 600ms;
    if (keep_alive) settings.keep_alive_interval = 150ms;
    // Both ends get the same settings, so neither side's idle timeout is longer than the one being
    // tested.
    start(settings, settings);
    auto reason = runner_.run([](quic::Connection client, bool keep_alive) -> awaitable<std::string> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
      using namespace asio::experimental::awaitable_operators;
      // The result holds the close text if the connection ended first; if the timer won, the
      // connection was still open after 2 seconds.
      auto outcome = co_await (client.closed() || timer.async_wait(use_awaitable));
      (void)keep_alive;
      if (outcome.index() == 0) co_return std::get<0>(outcome).text();
      co_return "open";
    }(client_, keep_alive));
    EXPECT_EQ(reason, keep_alive ? "open" : "connection timed out (idle)");
  }
}

// Echoes every bidirectional stream the peer opens, each in a task of its own, until the
// connection ends.
awaitable<void> echo_every_stream(quic::Connection server) {
  // A failed accept is the way out: it is how the end of the connection reaches this loop.
  for (;;) {
    auto peer = co_await server.accept_bidi();
    if (!peer.ok()) co_return;
    // The stream handle goes in as a parameter and so lives in the task's own frame. Serving each
    // stream in its own task lets the loop accept more while a stream that is held open keeps its
    // reader waiting.
    asio::co_spawn(co_await asio::this_coro::executor, [](quic::Stream peer) -> awaitable<void> {
      auto got = co_await peer.read_to_end(100);
      // The answer carries the FIN that the opener's read_to_end waits for. A request above 100
      // bytes makes the read fail, and then no answer is written.
      if (got.ok()) co_await peer.write(asio::buffer(*got), true);
    }(*peer), asio::detached);
  }
}

// Opens `count` streams one after another, each echoed; returns how many came back intact.
awaitable<int> echo_in_sequence(quic::Connection client, int count) {
  // Stops at the first failure, so a result below count is also the index of the stream that went
  // wrong.
  int echoed = 0;
  for (int i = 0; i < count; ++i) {
    auto stream = co_await client.open_bidi();
    if (!stream.ok()) break;
    std::string n = std::to_string(i);
    co_await stream->write(bytes_of(n), true);
    // Waits for the echo's FIN before the next stream is opened, so this function has one stream
    // in flight at a time. The number in each stream differs, so an answer to another stream would
    // be noticed.
    auto back = co_await stream->read_to_end(100);
    if (!back.ok() || text_of(*back) != n) break;
    ++echoed;
  }
  co_return echoed;
}

TEST_F(QuicTransportTest, ThousandStreamsInSequencePastTheStreamLimit) {
  quic::TransportSettings settings;
  // With 100 streams allowed at first, 900 of the 1000 can be opened only if finished streams give
  // their credit back.
  settings.max_bidi_streams = 100;
  start(settings, settings);
  auto count = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<int> {
    // The echo task is detached and ends by itself when the connection closes and its accept
    // fails.
    asio::co_spawn(co_await asio::this_coro::executor, echo_every_stream(server), asio::detached);
    co_return co_await echo_in_sequence(client, 1000);
  }(client_, server_conn_), 60s);
  EXPECT_EQ(count, 1000);
}

// Credit for finished streams goes back in batches. Streams that stay open for the whole run (as a
// keep-alive visitor's does) must still leave every other stream of the limit usable, one after
// another, with no stall waiting for a batch to fill.
TEST_F(QuicTransportTest, StreamsHeldOpenLeaveTheRestOfTheLimitUsable) {
  quic::TransportSettings settings;
  settings.max_bidi_streams = 10;
  start(settings, settings);
  auto count = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<int> {
    asio::co_spawn(co_await asio::this_coro::executor, echo_every_stream(server), asio::detached);
    std::vector<quic::Stream> held;
    // Nine of ten slots stay taken, so the 50 streams that follow share a single slot. Each must
    // hand its credit back before the next can open; an implementation that waited for two
    // finished streams before returning credit would stop after the first.
    for (int i = 0; i < 9; ++i) {  // all but one of the limit
      auto stream = co_await client.open_bidi();
      if (!stream.ok()) co_return -1;
      // Sent without a FIN, so the echo task's read does not end and the stream stays open on both
      // sides.
      co_await stream->write(bytes_of("held"));
      held.push_back(std::move(*stream));
    }
    // A stall would leave open_bidi() waiting without an error, so the 20 second limit on the run
    // is what bounds it.
    co_return co_await echo_in_sequence(client, 50);
  }(client_, server_conn_), 20s);
  EXPECT_EQ(count, 50);
}

// A peer's unidirectional stream gives its credit back once consumed (the library never reports
// such a stream closed).
TEST_F(QuicTransportTest, UniStreamsInSequencePastTheStreamLimit) {
  quic::TransportSettings settings;
  // The sequence below is 100 streams long, so 90 of them depend on credit that came back after
  // earlier ones were read.
  settings.max_uni_streams = 10;
  start(settings, settings);
  auto count = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<int> {
    int received = 0;
    for (int i = 0; i < 100; ++i) {
      auto stream = co_await client.open_uni();
      if (!stream.ok()) break;
      std::string n = std::to_string(i);
      co_await stream->write(bytes_of(n), true);
      auto peer = co_await server.accept_uni();
      if (!peer.ok()) break;
      // Reading to the end is what consumes the stream, and the credit may return only after that.
      auto got = co_await peer->read_to_end(100);
      if (!got.ok() || text_of(*got) != n) break;
      ++received;
    }
    co_return received;
  }(client_, server_conn_), 10s);
  EXPECT_EQ(count, 100);
}

// Finished but unread unidirectional streams still count against the limit: a peer that opens
// them faster than they are taken is held back rather than queued without end.
TEST_F(QuicTransportTest, UnreadUniStreamsHoldThePeerAtTheLimit) {
  quic::TransportSettings settings;
  // The server is the one opening streams here, so the limit that counts is the client's. Both
  // ends are given the same settings.
  settings.max_uni_streams = 10;
  start(settings, settings);
  auto [held, received] = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::pair<int, int>> {
    constexpr int kStreams = 30;
    auto executor = co_await asio::this_coro::executor;
    auto opened = std::make_shared<std::atomic<int>>(0);
    // Runs as a task of its own because it is meant to get stuck: the eleventh open_uni() waits
    // until the client has read something, and the reading starts further down in this coroutine.
    asio::co_spawn(executor, [](quic::Connection server, std::shared_ptr<std::atomic<int>> opened) -> awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto stream = co_await server.open_uni();
        if (!stream.ok()) co_return;
        if (!(co_await stream->write(bytes_of(std::to_string(i)), true)).ok()) co_return;
        ++*opened;
      }
    }(server, opened), asio::detached);
    asio::steady_timer timer(executor);
    // Waits up to two seconds for the first ten. The pause after it gives a wrongly granted
    // eleventh stream time to show.
    for (int i = 0; i < 200 && *opened < 10; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(use_awaitable);
    }
    // Time for the FINs to arrive and for any credit to flow back.
    timer.expires_after(300ms);
    co_await timer.async_wait(use_awaitable);
    // Taken before the first accept, since reading gives credit back and lets the counter move on
    // towards 30.
    int held = *opened;
    int received = 0;
    for (int i = 0; i < kStreams; ++i) {
      // Each stream read lets the opener go on, so the remaining 20 arrive during this loop. The
      // texts are compared with i, which also requires streams to be accepted in the order they
      // were opened.
      auto peer = co_await client.accept_uni();
      if (!peer.ok()) break;
      auto got = co_await peer->read_to_end(100);
      if (!got.ok() || text_of(*got) != std::to_string(i)) break;
      ++received;
    }
    co_return std::pair{held, received};
  }(client_, server_conn_), 20s);
  EXPECT_EQ(held, 10);
  EXPECT_EQ(received, 30);
}

// Every request is reported on a stream of its own, so a receiver that kept the state of each
// stream it had read would grow with every request for as long as the connection lives.
TEST_F(QuicTransportTest, ReceivedUniStreamsAreFreedOnceRead) {
  start();
  // Both calls use the same connection, so state kept for any stream read in the first or second
  // call would still be there when the heap is measured.
  auto read_streams = [this](int count) {
    return runner_.run([](quic::Connection client, quic::Connection server, int count) -> awaitable<int> {
      auto executor = co_await asio::this_coro::executor;
      // Opens in the background while the client reads. Done one after the other, opening 20,000
      // streams would run out of stream credit before the first read.
      asio::co_spawn(executor, [](quic::Connection server, int count) -> awaitable<void> {
        for (int i = 0; i < count; ++i) {
          auto stream = co_await server.open_uni();
          if (!stream.ok()) co_return;
          if (!(co_await stream->write(bytes_of("report"), true)).ok()) co_return;
        }
      }(server, count), asio::detached);
      int received = 0;
      for (int i = 0; i < count; ++i) {
        auto peer = co_await client.accept_uni();
        if (!peer.ok()) break;
        auto got = co_await peer->read_to_end(100);
        if (!got.ok() || text_of(*got) != "report") break;
        ++received;
      }
      co_return received;
    }(client_, server_conn_, count), 120s);
  };
  // Spare 64 KiB blocks are kept by design (a bounded list), not stream state: not counted.
  auto held = [] { return heap_in_use() - quic::detail::spare_blocks() * quic::detail::kBlockSize; };
  ASSERT_EQ(read_streams(2000), 2000);  // warms up every pool and queue
  // Measured after the warm-up, so that memory which grows once and is then reused, such as queues
  // and pools, is already part of the baseline.
  std::size_t before = held();
  // The count makes a leak stand out from noise: the growth allowed below is 20,000 times 40, or
  // 800,000 bytes, while kept state of about 300 bytes a stream would come to 6,000,000.
  constexpr int kStreams = 20000;
  ASSERT_EQ(read_streams(kStreams), kStreams);
  std::size_t after = held();
  // Kept stream state would be some 300 bytes a stream here, 6 MB in all.
  EXPECT_LT(after, before + kStreams * 40) << "heap grew from " << before << " to " << after << " bytes";
}

// Senders on the connection's strand open and fill a small stream without a task: at once while
// the peer's stream credit lasts, and not at all past it or off the strand.
TEST_F(QuicTransportTest, UniStreamsTakenAtOnceOnlyOnTheStrandAndWithinCredit) {
  quic::TransportSettings settings;
  // Exactly as many streams as the posted handler opens, so its fourth attempt is the first one
  // without credit.
  settings.max_uni_streams = 3;
  start(settings, settings);
  struct Seen {
    std::atomic<bool> done{false};
    // The flags start at the value that fails the test, so a probe that did not run cannot pass
    // for a refusal.
    bool off_strand_open = true, off_strand_write = true, past_credit = true;
    int written = 0;
    std::optional<quic::Stream> kept;
  };
  auto seen = std::make_shared<Seen>();
  auto received = runner_.run([](quic::Connection client, quic::Connection server,
                                 std::shared_ptr<Seen> seen) -> awaitable<std::vector<std::string>> {
    // This coroutine runs on the runner's executor, not on the connection's strand, so the call
    // must refuse although credit is available.
    seen->off_strand_open = server.try_open_uni_now().has_value();
    // The connection's executor is its strand, so everything in this handler runs where the
    // immediate calls are allowed. Nothing in it suspends, so all four attempts happen in one go.
    asio::post(server.executor(), [server, seen]() mutable {
      for (int i = 0; i < 3; ++i) {
        auto stream = server.try_open_uni_now();
        const std::string text = std::to_string(i);
        // The first two streams carry their FIN; the third stays open for the attempt made off the
        // strand. The text dies at the end of each pass, so the call must be finished with the
        // bytes when it returns.
        if (stream && stream->try_write_now(asio::buffer(text), /*fin=*/i < 2)) ++seen->written;
        // Moved out only after the write above has used it. The fourth attempt below then finds
        // the credit spent, as all three streams have been opened.
        if (i == 2) seen->kept = std::move(stream);
      }
      seen->past_credit = server.try_open_uni_now().has_value();
      // Set last: the store to the atomic makes the plain fields written before it visible to the
      // coroutine that polls it.
      seen->done = true;
    });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!seen->done) {
      timer.expires_after(1ms);
      co_await timer.async_wait(use_awaitable);
    }
    // Must refuse and leave nothing behind. Had any of it been queued, the third text received
    // would be longer than the expected 2.
    seen->off_strand_write = seen->kept->try_write_now(bytes_of("late"), true);
    (void)co_await seen->kept->finish();
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
      auto peer = co_await client.accept_uni();
      if (!peer.ok()) break;
      auto got = co_await peer->read_to_end(100);
      texts.push_back(got.ok() ? text_of(*got) : "error: " + got.error().message());
    }
    // Lets go of the stream handle inside the run. The test body holds Seen as well and would
    // otherwise keep the stream until its own end.
    seen->kept.reset();
    co_return texts;
  }(client_, server_conn_, seen), 20s);
  EXPECT_FALSE(seen->off_strand_open);
  EXPECT_EQ(seen->written, 3);
  EXPECT_FALSE(seen->past_credit);
  EXPECT_FALSE(seen->off_strand_write);
  EXPECT_EQ(received, (std::vector<std::string>{"0", "1", "2"}));
}

// A stream that came whole is taken at once on the connection's strand, within the limit; one
// still open, one over the limit, or a caller off the strand takes nothing and reads as before.
TEST_F(QuicTransportTest, WholeStreamsTakenAtOnceOnlyOnTheStrandAndWithinTheLimit) {
  start();
  struct Seen {
    // Starting at true makes an early return count as a failure, because the test expects all
    // three to be false.
    bool off_strand = true, over_limit = true, still_open = true;
    std::string whole, at_limit, open_then_read;
  };
  auto seen = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<Seen> {
    Seen seen;
    std::optional<quic::Stream> open_one;
    // The streams are told apart by position below: 0 came whole, 1 is exactly 10 bytes long for
    // the limit check, and 2 has its bytes but no FIN.
    for (const char* text : {"small", "0123456789", "open"}) {
      auto stream = co_await server.open_uni();
      if (!stream.ok()) co_return seen;
      const bool last = std::string_view(text) == "open";
      (void)co_await stream->write(bytes_of(text), /*fin=*/!last);
      // Keeps the handle beyond the loop, so that the stream can be finished after the check that
      // it cannot be taken yet.
      if (last) open_one = std::move(*stream);
    }
    std::vector<quic::Stream> accepted;
    for (int i = 0; i < 3; ++i) {
      auto peer = co_await client.accept_uni();
      if (!peer.ok()) co_return seen;
      accepted.push_back(std::move(*peer));
    }
    // Refused because of where it is called from. The stream must stay untouched, as the same one
    // is taken successfully on the strand afterwards.
    seen.off_strand = accepted[0].try_read_to_end_now(100).has_value();
    // On the strand, once the bytes are surely in: a stream's first packet carries all of them.
    auto on_strand = [&]() -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // A stream can be accepted before its bytes and FIN are in, so the attempt is repeated for
      // up to 1000 rounds of 1 ms. A text that is no longer empty ends the loop.
      for (int tries = 0; tries < 1000 && seen.whole.empty(); ++tries) {
        if (auto got = accepted[0].try_read_to_end_now(100)) seen.whole = text_of(*got);
        timer.expires_after(1ms);
        co_await timer.async_wait(use_awaitable);
      }
      // Ten bytes against a limit of 9 must be refused without taking any of them; the next call,
      // with a limit of 10, proves it by getting all ten.
      seen.over_limit = accepted[1].try_read_to_end_now(9).has_value();
      if (auto got = accepted[1].try_read_to_end_now(10)) seen.at_limit = text_of(*got);
      seen.still_open = accepted[2].try_read_to_end_now(100).has_value();
    };
    // The lambda captures by reference, which works here because it is a named local and this
    // coroutine awaits it to the end. Spawning on the client's executor puts its body on the
    // strand.
    co_await asio::co_spawn(client.executor(), on_strand(), use_awaitable);
    (void)co_await open_one->finish();
    // The refused attempt above must have left these bytes in place. With the FIN on its way, an
    // ordinary read now gets them complete.
    auto rest = co_await accepted[2].read_to_end(100);
    if (rest.ok()) seen.open_then_read = text_of(*rest);
    co_return seen;
  }(client_, server_conn_), 20s);
  EXPECT_FALSE(seen.off_strand);
  EXPECT_EQ(seen.whole, "small");
  EXPECT_FALSE(seen.over_limit);
  EXPECT_EQ(seen.at_limit, "0123456789");
  EXPECT_FALSE(seen.still_open);
  EXPECT_EQ(seen.open_then_read, "open");
}

TEST_F(QuicTransportTest, ConcurrentStreamsBeyondTheLimitWaitForCredit) {
  quic::TransportSettings settings;
  // 150 streams are started at once, so 50 of them find no credit and have to wait inside
  // open_bidi() until earlier ones finish.
  settings.max_bidi_streams = 100;
  start(settings, settings);
  auto count = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<int> {
    constexpr int kStreams = 150;
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<int>>(0);
    // A separate echo loop, because echo_every_stream reads at most 100 bytes and the payloads
    // here are 10,000 bytes long. This one allows 1 MiB.
    asio::co_spawn(executor, [](quic::Connection server) -> awaitable<void> {
      while (true) {
        auto peer = co_await server.accept_bidi();
        if (!peer.ok()) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, [](quic::Stream peer) -> awaitable<void> {
          auto got = co_await peer.read_to_end(1 << 20);
          if (got.ok()) co_await peer.write(asio::buffer(*got), true);
        }(*peer), asio::detached);
      }
    }(server), asio::detached);
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(executor, [](quic::Connection client, int i, std::shared_ptr<std::atomic<int>> done) -> awaitable<void> {
        auto stream = co_await client.open_bidi();
        if (!stream.ok()) co_return;
        // Neighbouring streams get different letters, so bytes that end up in the wrong stream are
        // likely to show. Letters repeat after 26 streams.
        std::string payload(10'000, static_cast<char>('a' + i % 26));
        co_await stream->write(bytes_of(payload), true);
        auto back = co_await stream->read_to_end(1 << 20);
        // Counts only complete and correct echoes. A task that fails returns quietly, which
        // appears as a total below 150.
        if (back.ok() && text_of(*back) == payload) ++*done;
      }(client, i, done), asio::detached);
    }
    asio::steady_timer timer(executor);
    // Waits up to 300 times 100 ms, 30 seconds. That is half the limit of the run, so a stall is
    // reported as a count and not as a run that timed out.
    for (int waited = 0; waited < 300 && done->load() < kStreams; ++waited) {
      timer.expires_after(100ms);
      co_await timer.async_wait(use_awaitable);
    }
    co_return done->load();
  }(client_, server_conn_), 60s);
  EXPECT_EQ(count, 150);
}

// An accept that loses a race leaves the stream that arrives later in the queue.
TEST_F(QuicTransportTest, CancelledAcceptLosesNoStream) {
  start();
  auto result = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    // No stream exists yet, so the timer must win the first race and cancel a pending accept. That
    // cancelled accept must not swallow the stream opened next.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto first = co_await (server.accept_uni() || timer.async_wait(use_awaitable));
    if (first.index() == 0) co_return "accept won without a stream";
    auto stream = co_await client.open_uni();
    co_await stream->write(bytes_of("kept"), true);
    // Race again while the stream arrives: whichever wins, the stream must still be taken once.
    for (int i = 0; i < 20; ++i) {
      // The timeouts cycle through 0, 1 and 2 ms, 19 ms over the 20 rounds, so that cancelling
      // falls at different moments around the arrival of the stream.
      timer.expires_after(std::chrono::milliseconds(i % 3));
      auto race = co_await (server.accept_uni() || timer.async_wait(use_awaitable));
      if (race.index() == 0) {
        auto& peer = std::get<0>(race);
        if (!peer.ok()) co_return peer.error().message();
        auto got = co_await peer->read_to_end(100);
        co_return got.ok() ? text_of(*got) : got.error().message();
      }
    }
    // Reached when the timer won every race. The stream must then still be queued; if a cancelled
    // accept had taken it, this one would wait without end.
    auto peer = co_await server.accept_uni();
    auto got = co_await peer->read_to_end(100);
    co_return got.ok() ? text_of(*got) : got.error().message();
  }(client_, server_conn_));
  EXPECT_EQ(result, "kept");
}

// A reader that does not read holds the writer back: credit comes only as bytes are consumed.
TEST_F(QuicTransportTest, FlowControlHoldsBackAWriterWhoseReaderIsIdle) {
  quic::TransportSettings settings;
  // The connection window is four times the stream window, so with a single stream it is the
  // stream window that holds the writer back.
  settings.stream_receive_window = 256 * 1024;
  settings.connection_receive_window = 1024 * 1024;
  settings.stream_send_buffer = 256 * 1024;
  start(settings, settings);
  auto result = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto stream = co_await client.open_uni();
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    constexpr std::size_t kTotal = 8 * 1024 * 1024;
    // The writer needs its own task because it is expected to stall, and it must be stalled while
    // this coroutine takes its measurement.
    asio::co_spawn(executor, [](quic::Stream stream, std::shared_ptr<std::atomic<std::size_t>> written) -> awaitable<void> {
      std::vector<std::uint8_t> block(64 * 1024);
      for (std::size_t i = 0; i < kTotal / block.size(); ++i) {
        // The byte value depends on the offset in the whole stream, so the reader can check any
        // piece it gets without knowing the block limits. The buffer is refilled after each write,
        // so a completed write must no longer need it.
        for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<std::uint8_t>((i * block.size() + j) % 251);
        if (!(co_await stream.write(asio::buffer(block))).ok()) co_return;
        *written += block.size();
      }
      co_await stream.finish();
    }(*stream, written), asio::detached);
    // Gives the writer time to fill the window and the send buffer. The sum checked below is 576
    // KiB, out of 8 MiB that an unhindered writer would try to send.
    asio::steady_timer timer(executor, 500ms);
    co_await timer.async_wait(use_awaitable);
    std::size_t stalled_at = written->load();
    // Window plus send buffer, with one block of slack.
    if (stalled_at > 256 * 1024 + 256 * 1024 + 64 * 1024) co_return "writer ran ahead: " + std::to_string(stalled_at);
    auto peer = co_await server.accept_uni();
    std::vector<std::uint8_t> buf(100'000);
    std::size_t total = 0;
    while (true) {
      // Each read returns credit, so the stalled writer resumes and the rest of the 8 MiB flows. A
      // result of 0 means the end of the stream here, since the buffer is not empty.
      auto n = co_await peer->read_some(asio::buffer(buf));
      if (!n.ok()) co_return n.error().message();
      if (*n == 0) break;
      for (std::size_t j = 0; j < *n; ++j) {
        if (buf[j] != static_cast<std::uint8_t>((total + j) % 251)) co_return "corrupted at " + std::to_string(total + j);
      }
      total += *n;
    }
    co_return total == kTotal ? "ok" : "short: " + std::to_string(total);
  }(client_, server_conn_));
  EXPECT_EQ(result, "ok");
}

// A read into an empty buffer waits for bytes without taking any (the relay waits so, holding no
// buffer): it completes once bytes are there and again at the end, and the bytes stay readable.
TEST_F(QuicTransportTest, EmptyReadWaitsForBytesAndTakesNone) {
  start();
  auto result = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto stream = co_await client.open_bidi();
    if (!stream.ok()) co_return "open: " + stream.error().message();
    if (auto s = co_await stream->write(bytes_of("hello")); !s.ok()) co_return "write: " + s.error().message();
    auto peer = co_await server.accept_bidi();
    if (!peer.ok()) co_return "accept: " + peer.error().message();
    char buf[64];
    // Drains exactly what was sent, so that the stream is open but has nothing buffered when the
    // wait below begins.
    auto first = co_await peer->read_some(asio::buffer(buf, 5));
    if (!first.ok() || *first != 5) co_return "first read";
    // Nothing buffered now: the wait must not end before the next bytes are written.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, [](quic::Stream stream, std::shared_ptr<std::atomic<bool>> sent) -> awaitable<void> {
      auto here = co_await asio::this_coro::executor;
      asio::steady_timer pause(here, 300ms);
      co_await pause.async_wait(use_awaitable);
      // Set before the write starts. Setting it afterwards would leave a moment in which the bytes
      // wake the reader while the flag is still false.
      sent->store(true);
      co_await stream.write(bytes_of(" world"), true);
    }(*stream, sent), asio::detached);
    // Returns 0 although the stream goes on, so with an empty buffer 0 does not mean the end. A
    // caller has to follow it with a read into real space to find out which it was.
    auto ready = co_await peer->read_some(asio::mutable_buffer());
    if (!sent->load()) co_return "the wait ended before any bytes were sent";
    if (!ready.ok() || *ready != 0) co_return "wait: " + (ready.ok() ? std::to_string(*ready) : ready.error().message());
    auto rest = co_await peer->read_to_end(100);  // nothing was taken by the wait
    if (!rest.ok()) co_return "rest: " + rest.error().message();
    // At the end of the stream the wait must return and not hang, as no further bytes will come to
    // wake it.
    auto at_end = co_await peer->read_some(asio::mutable_buffer());
    if (!at_end.ok() || *at_end != 0) co_return "wait at the end";
    co_return std::string(buf, 5) + text_of(*rest);
  }(client_, server_conn_));
  EXPECT_EQ(result, "hello world");
}

// Sends 3 MiB up and back over a connection that drops packets on both ends. Retransmission has to
// hide the loss entirely, so the content is compared at either end, which also tells which
// direction failed.
TEST_F(QuicTransportTest, TransferUnderPacketLossArrivesIntact) {
  quic::TransportSettings lossy;
  lossy.simulated_loss = 0.05;
  start(lossy, lossy);
  auto result = runner_.run([](quic::Connection client, quic::Connection server) -> awaitable<std::string> {
    // The fixed seed gives the same payload in every run.
    std::mt19937 random(42);
    std::string payload(3 * 1024 * 1024, '\0');
    for (auto& ch : payload) ch = static_cast<char>(random());
    auto stream = co_await client.open_bidi();
    auto executor = co_await asio::this_coro::executor;
    // Written from its own task so that the server can read at the same time. The task borrows the
    // payload from this coroutine's frame; the full read below completes only after all of it has
    // been written.
    asio::co_spawn(executor, [](quic::Stream stream, const std::string* payload) -> awaitable<void> {
      co_await stream.write(bytes_of(*payload), true);
    }(*stream, &payload), asio::detached);
    auto peer = co_await server.accept_bidi();
    auto got = co_await peer->read_to_end(payload.size());
    if (!got.ok()) co_return got.error().message();
    if (text_of(*got) != payload) co_return "corrupted upstream";
    // Awaited before the client starts to read, so the default window and send buffer together
    // have to hold the 3 MiB of the echo.
    co_await peer->write(asio::buffer(*got), true);
    auto back = co_await stream->read_to_end(payload.size());
    if (!back.ok()) co_return back.error().message();
    co_return text_of(*back) == payload ? "ok" : "corrupted downstream";
  }(client_, server_conn_), 60s);
  EXPECT_EQ(result, "ok");
}

// Bulk writes hand their block over instead of copying it. Blocks taken whole, small writes
// copied behind them and writes that waited for room must reach the reader in order and intact,
// also when packets are lost and sent again from the taken blocks.
struct BlockWriteOutcome {
  // Reads ok when every byte arrived in place, or else says which step failed and where.
  std::string text;
  // Counts the blocks the stream kept for itself instead of copying.
  std::size_t taken = 0;
  // Those among them that were less than half full. The tests expect none, since keeping a whole
  // block for a few bytes would waste memory.
  std::size_t small_taken = 0;
};

awaitable<BlockWriteOutcome> write_blocks_and_check(quic::Connection client, quic::Connection server, bool on_strand) {
  BlockWriteOutcome outcome;
  auto stream = co_await client.open_bidi();
  if (!stream.ok()) co_return BlockWriteOutcome{"open: " + stream.error().message()};
  // Below half a block is copied; at or above it the block itself may be kept.
  const std::vector<std::size_t> sizes = {100, 40'000, quic::kSendBlockSize, 32'767, 32'768, 1, 65'000, 5'000};
  // If a block is 64 KiB, one round is 241,172 bytes and 60 rounds are 14,470,320, many times the
  // 256 KiB window and buffer of the lossy test, so writes have to wait for room again and again.
  constexpr int kRounds = 60;
  std::size_t total = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t size : sizes) total += size;
  }
  // Takes its arguments as parameters, so the frame owns its copy of the sizes. The outcome is a
  // pointer into the caller's frame: the counters are final before finish() sends the FIN, and the
  // caller reads them after it has seen that end.
  auto writer = [](quic::Stream stream, std::vector<std::size_t> sizes, BlockWriteOutcome* outcome) -> awaitable<void> {
    std::size_t offset = 0;
    quic::SendBlock block = quic::take_send_block();
    for (int r = 0; r < kRounds; ++r) {
      for (std::size_t size : sizes) {
        // An empty handle means that the stream kept the block in the previous round. A block that
        // was copied is still ours and is filled again, so write_block() must be done with it when
        // it completes.
        if (!block) block = quic::take_send_block();
        for (std::size_t j = 0; j < size; ++j) block[j] = static_cast<std::uint8_t>((offset + j) % 251);
        if (!(co_await stream.write_block(block, size)).ok()) co_return;
        // The handle is the only sign of what happened: write_block() empties it when it keeps the
        // block and leaves it alone when it copies.
        if (!block) {
          ++outcome->taken;
          if (size < quic::kSendBlockSize / 2) ++outcome->small_taken;
        }
        offset += size;
      }
    }
    co_await stream.finish();
  };
  auto here = co_await asio::this_coro::executor;
  // The executor decides which path is tested. On the stream's own executor blocks may be handed
  // over; on this coroutine's executor each write has to fall back to copying.
  asio::co_spawn(on_strand ? stream->executor() : here, writer(*stream, sizes, &outcome), asio::detached);
  auto peer = co_await server.accept_bidi();
  if (!peer.ok()) co_return BlockWriteOutcome{"accept: " + peer.error().message()};
  std::vector<std::uint8_t> buf(100'000);
  std::size_t got = 0;
  for (;;) {
    // Reads need not line up with the written blocks, so the check goes by the running offset, as
    // the writer's pattern does.
    auto n = co_await peer->read_some(asio::buffer(buf));
    if (!n.ok()) co_return BlockWriteOutcome{"read: " + n.error().message()};
    if (*n == 0) break;
    for (std::size_t j = 0; j < *n; ++j) {
      if (buf[j] != static_cast<std::uint8_t>((got + j) % 251)) {
        co_return BlockWriteOutcome{"corrupted at " + std::to_string(got + j)};
      }
    }
    got += *n;
  }
  outcome.text = got == total ? "ok" : "short: " + std::to_string(got) + " of " + std::to_string(total);
  co_return outcome;
}

// Loss forces packets to be sent again from blocks the stream has kept, and the small window and
// buffer make writes wait. A block reused or released too early would appear as corrupted bytes.
TEST_F(QuicTransportTest, BlockWritesOnTheStrandArriveIntactUnderLossAndBackPressure) {
  quic::TransportSettings settings;
  settings.simulated_loss = 0.03;
  settings.stream_receive_window = 256 * 1024;
  settings.stream_send_buffer = 256 * 1024;
  start(settings, settings);
  auto outcome = runner_.run(write_blocks_and_check(client_, server_conn_, true), 60s);
  EXPECT_EQ(outcome.text, "ok");
  // Asks for at least one block and not an exact number, so the test does not depend on how many
  // writes find the conditions for a handover.
  EXPECT_GT(outcome.taken, 0u);
  EXPECT_EQ(outcome.small_taken, 0u);
}

// All 480 writes, 60 rounds of 8 sizes, go through a single block that is filled again each time,
// as none may be kept. Intact data shows that each copy was complete before the next fill.
TEST_F(QuicTransportTest, BlockWritesOffTheStrandAreCopiedAndArriveIntact) {
  start();
  auto outcome = runner_.run(write_blocks_and_check(client_, server_conn_, false), 60s);
  EXPECT_EQ(outcome.text, "ok");
  EXPECT_EQ(outcome.taken, 0u);
}

}  // namespace
}  // namespace tevla
