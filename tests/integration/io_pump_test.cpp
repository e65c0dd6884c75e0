// The byte pump between two real loopback TCP connections: A is joined to a "local service" peer,
// B to a "relay" peer; the test drives both peers and checks bytes, half-closes and counts.
#include "common/io/pump.h"
#include "common/io/tcp_side.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <future>
#include <string>
#include <thread>

namespace tevla::io {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct SocketPair {
  tcp::socket near;  // handed to the pump
  tcp::socket far;   // driven by the test
};

asio::awaitable<SocketPair> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket near(ex);
  auto accept = acceptor.async_accept(asio::use_awaitable);
  co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket far = co_await std::move(accept);
  co_return SocketPair{std::move(near), std::move(far)};
}

asio::awaitable<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

asio::awaitable<void> write_all(tcp::socket& s, const std::string& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

void reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// Runs `body` on a strand of a two-thread io_context (the pump makes its own strand) and waits.
template <class F>
void run_async(F body) {
  asio::io_context ioc;
  auto done = asio::co_spawn(asio::make_strand(ioc), body(), asio::use_future);
  std::thread helper([&] { ioc.run(); });
  ioc.run();
  helper.join();
  done.get();
}

// Starts the pump now (co_spawn with use_awaitable would only start it when awaited) and gives
// back a channel that delivers its counts.
using CountsChannel = asio::experimental::channel<void(boost::system::error_code, PumpCounts)>;
asio::awaitable<std::shared_ptr<CountsChannel>> start_pump(tcp::socket local, tcp::socket relay) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<CountsChannel>(ex, 1);
  asio::co_spawn(ex, pump_bidirectional(TcpSide(std::move(local)), TcpSide(std::move(relay))),
                 [channel](std::exception_ptr, PumpCounts counts) { channel->try_send(boost::system::error_code{}, counts); });
  co_return channel;
}

// A running pump: `local` is the local service's end, `relay` the relay's end, `counts` delivers
// the pump's result.
struct PumpRig {
  tcp::socket local;
  tcp::socket relay;
  std::shared_ptr<CountsChannel> counts;
  asio::awaitable<PumpCounts> result() { co_return co_await counts->async_receive(asio::use_awaitable); }
};

asio::awaitable<PumpRig> start_rig() {
  auto local = co_await connected_pair();
  auto relay = co_await connected_pair();
  auto counts = co_await start_pump(std::move(local.near), std::move(relay.near));
  co_return PumpRig{std::move(local.far), std::move(relay.far), std::move(counts)};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 8192) % 26);
  return s;
}

TEST(BytePump, RelayFinishesWithoutBytesThenLocalAnswers) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await start_rig();
    rig.relay.shutdown(tcp::socket::shutdown_send);
    // The local service sees end of input at once and can still answer.
    EXPECT_EQ(co_await read_to_end(rig.local), "");
    co_await write_all(rig.local, "response bytes");
    rig.local.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(rig.relay), "response bytes");
    PumpCounts counts = co_await rig.result();
    EXPECT_EQ(counts.a_to_b, 14u);
    EXPECT_EQ(counts.b_to_a, 0u);
  });
}

TEST(BytePump, LocalClosesFirstWhileRequestStillFlows) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await start_rig();
    co_await write_all(rig.local, "early answer");
    rig.local.shutdown(tcp::socket::shutdown_send);
    // The relay sees the end of the answer although it has not finished its request yet.
    EXPECT_EQ(co_await read_to_end(rig.relay), "early answer");
    co_await write_all(rig.relay, "late request body");
    rig.relay.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(rig.local), "late request body");
    PumpCounts counts = co_await rig.result();
    EXPECT_EQ(counts.a_to_b, 12u);
    EXPECT_EQ(counts.b_to_a, 17u);
  });
}

TEST(BytePump, LargeTransfersBothWaysCountedInFull) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await start_rig();
    const std::string request = pattern(3 * 1024 * 1024 + 17);
    const std::string response = pattern(5 * 1024 * 1024 + 3);
    using namespace asio::experimental::awaitable_operators;
    auto send_request = [&]() -> asio::awaitable<void> {
      co_await write_all(rig.relay, request);
      rig.relay.shutdown(tcp::socket::shutdown_send);
    };
    auto send_response = [&]() -> asio::awaitable<void> {
      co_await write_all(rig.local, response);
      rig.local.shutdown(tcp::socket::shutdown_send);
    };
    auto [got_request, got_response] = co_await (
        (send_request() && read_to_end(rig.local)) && (send_response() && read_to_end(rig.relay)));
    EXPECT_TRUE(got_request == request);
    EXPECT_TRUE(got_response == response);
    PumpCounts counts = co_await rig.result();
    EXPECT_EQ(counts.a_to_b, response.size());
    EXPECT_EQ(counts.b_to_a, request.size());
  });
}

TEST(BytePump, RelayResetEndsItsDirectionAndStillShutsDownLocalWrite) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await start_rig();
    co_await write_all(rig.relay, "partial body");
    reset(rig.relay);
    // The bytes that arrived are passed on, then the local service sees end of input.
    EXPECT_EQ(co_await read_to_end(rig.local), "partial body");
    rig.local.shutdown(tcp::socket::shutdown_send);
    PumpCounts counts = co_await rig.result();
    EXPECT_EQ(counts.b_to_a, 0u);  // a direction that failed counts nothing
    EXPECT_EQ(counts.a_to_b, 0u);
  });
}

TEST(BytePump, BothSidesResetStillSucceedsWithZeroCounts) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await start_rig();
    reset(rig.local);
    reset(rig.relay);
    PumpCounts counts = co_await rig.result();
    EXPECT_EQ(counts.a_to_b, 0u);
    EXPECT_EQ(counts.b_to_a, 0u);
  });
}

// A loop torn down while one direction has ended and the other still waits (a client shutting
// down mid-exchange) releases the pump and both its connections with it: the far ends see them
// closed rather than left open by frames that keep each other alive.
TEST(BytePump, LoopTornDownMidPumpClosesBothConnections) {
  asio::io_context outer;  // the far ends, driven by the test with blocking calls
  tcp::acceptor acceptor(outer, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket local_far(outer), relay_far(outer);
  {
    asio::io_context loop;
    tcp::socket local_near(loop), relay_near(loop);
    local_near.connect(acceptor.local_endpoint());
    acceptor.accept(local_far);
    relay_near.connect(acceptor.local_endpoint());
    acceptor.accept(relay_far);
    asio::co_spawn(loop, pump_bidirectional(TcpSide(std::move(local_near)), TcpSide(std::move(relay_near))),
                   asio::detached);
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    // The local service's answer ends; the relay's request never does.
    local_far.shutdown(tcp::socket::shutdown_send);
    char byte;
    boost::system::error_code ec;
    relay_far.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // the pump passed the end on, and waits for the relay's side
    loop.stop();
    runner.join();
  }
  // With the loop gone, the local service sees its connection closed (not merely half-open).
  local_far.non_blocking(true);
  boost::system::error_code ec;
  char byte;
  for (int i = 0; i < 200; ++i) {
    local_far.read_some(asio::buffer(&byte, 1), ec);
    if (ec != asio::error::would_block) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace tevla::io
