// The receive loops' wait for a drained UDP socket (no re-arming system call): every datagram
// after a drain wakes it, also while the reactor and the waiting strand run on different threads;
// with nothing to read it keeps waiting; cancelling the socket ends it.
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/quic/detail/edge_wait.h"
#include "tests/support/async_runner.h"

namespace tevla {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

udp::endpoint loopback() { return {asio::ip::address_v4::loopback(), 0}; }

// Reads until EAGAIN; the count of datagrams taken.
int drain(udp::socket& socket) {
  int taken = 0;
  char byte[64];
  while (::recv(socket.native_handle(), byte, sizeof(byte), MSG_DONTWAIT) >= 0) ++taken;
  return taken;
}

void send_one(udp::socket& from, const udp::endpoint& to) { from.send_to(asio::buffer("x", 1), to); }

// Waits as the receive loops do (Asio's wait until the first drain, then the edge wait) and
// counts what it reads, until the socket is closed.
asio::awaitable<void> receive_loop(udp::socket& socket, std::atomic<int>& received) {
  bool drained = false;
  for (;;) {
    auto [ec] = co_await quic::detail::async_wait_datagrams(socket, drained, kAwait);
    if (ec || !socket.is_open()) co_return;
    received += drain(socket);
    drained = true;
  }
}

TEST(QuicEdgeWait, EveryDatagramAfterADrainWakesTheWait) {
  test::AsyncRunner runner(2);  // the reactor and the strand may be on different threads
  udp::socket receiver(asio::make_strand(runner.executor()), loopback());
  const udp::endpoint target = receiver.local_endpoint();
  std::atomic<int> received{0};
  auto loop = asio::co_spawn(receiver.get_executor(), receive_loop(receiver, received), asio::use_future);

  // Ping-pong: each burst is sent only once the one before was read, so a wake that got lost
  // leaves the count short for good.
  asio::io_context own;
  udp::socket sender(own, loopback());
  int sent = 0;
  for (int round = 0; round < 3000; ++round) {
    for (int i = 0; i <= round % 4; ++i, ++sent) send_one(sender, target);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (received.load() < sent && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_EQ(received.load(), sent) << "round " << round;
  }

  asio::post(receiver.get_executor(), [&] { receiver.close(); });
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}

TEST(QuicEdgeWait, WaitsWhileNothingCameAndEndsWhenCancelled) {
  test::AsyncRunner runner(2);
  struct Outcome {
    bool early = false;  // the wait completed with nothing sent
    boost::system::error_code woken, cancelled;
  };
  auto outcome = runner.run([]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    udp::socket receiver(strand, loopback());
    udp::socket sender(strand, loopback());
    // As in the loops: Asio's wait, a drain, then edge waits. The first of them may come back at
    // once (Asio's wait leaves the event marked as new); from the one after, only datagrams wake.
    send_one(sender, receiver.local_endpoint());
    auto [first] = co_await receiver.async_wait(udp::socket::wait_read, kAwait);
    EXPECT_FALSE(first);
    EXPECT_EQ(drain(receiver), 1);
    auto [settled] = co_await quic::detail::async_wait_datagrams(receiver, /*drained=*/true, kAwait);
    EXPECT_FALSE(settled);
    EXPECT_EQ(drain(receiver), 0);

    std::atomic<int> state{0};  // 1: woken, 2: cancelled
    auto wait_once = [&](boost::system::error_code& into) {
      quic::detail::async_wait_datagrams(receiver, /*drained=*/true, [&](boost::system::error_code ec) {
        into = ec;
        ++state;
      });
    };
    wait_once(out.woken);
    asio::steady_timer pause(strand, 50ms);
    co_await pause.async_wait(kAwait);
    out.early = state.load() != 0;
    send_one(sender, receiver.local_endpoint());
    for (int i = 0; i < 1000 && state.load() < 1; ++i) {
      pause.expires_after(5ms);
      co_await pause.async_wait(kAwait);
    }
    EXPECT_EQ(drain(receiver), 1);

    wait_once(out.cancelled);
    receiver.cancel();
    for (int i = 0; i < 1000 && state.load() < 2; ++i) {
      pause.expires_after(5ms);
      co_await pause.async_wait(kAwait);
    }
    EXPECT_EQ(state.load(), 2);
    co_return out;
  }());
  EXPECT_FALSE(outcome.early);
  EXPECT_FALSE(outcome.woken) << outcome.woken.message();
  EXPECT_EQ(outcome.cancelled, asio::error::operation_aborted);
}

}  // namespace
}  // namespace tevla
