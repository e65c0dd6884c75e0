// The wait for a drained socket (no re-arming system call). UDP, as the receive loops use it:
// every datagram after a drain wakes it, also while the reactor and the waiting strand run on
// different threads; with nothing to read it keeps waiting; cancelling the socket ends it. TCP,
// as the byte pump's side and the relay's visitor reads use it with the kernel's read hint: an
// end of input that came with the last bytes is still seen, and each later write wakes the reader.
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/io/edge_wait.h"
#include "common/io/tcp_read.h"
#include "common/io/tcp_side.h"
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
    auto [ec] = co_await io::async_wait_readable(socket, drained, kAwait);
    if (ec || !socket.is_open()) co_return;
    received += drain(socket);
    drained = true;
  }
}

TEST(EdgeWait, EveryDatagramAfterADrainWakesTheWait) {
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

TEST(EdgeWait, WaitsWhileNothingCameAndEndsWhenCancelled) {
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
    auto [settled] = co_await io::async_wait_readable(receiver, /*drained=*/true, kAwait);
    EXPECT_FALSE(settled);
    EXPECT_EQ(drain(receiver), 0);

    std::atomic<int> state{0};  // 1: woken, 2: cancelled
    auto wait_once = [&](boost::system::error_code& into) {
      io::async_wait_readable(receiver, /*drained=*/true, [&](boost::system::error_code ec) {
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

// An open socket's wait finds its reactor through the socket itself; a closed one has none, and
// its wait ends with an error instead of waiting or touching freed state.
TEST(EdgeWait, AWaitOnAClosedSocketEndsWithAnError) {
  test::AsyncRunner runner(1);
  auto ended = runner.run([]() -> asio::awaitable<boost::system::error_code> {
    udp::socket receiver(co_await asio::this_coro::executor, loopback());
    receiver.close();
    auto [ec] = co_await io::async_wait_readable(receiver, /*drained=*/true, kAwait);
    co_return ec;
  }());
  EXPECT_EQ(ended, asio::error::bad_descriptor) << ended.message();
}

using asio::ip::tcp;

// A connected loopback pair: the first is the reading end.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> tcp_pair(bool hint_on_listener = false) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (hint_on_listener) io::enable_read_hint(acceptor.native_handle());
  tcp::socket writer(ex);
  co_await writer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket reader = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(reader), std::move(writer)};
}

// What the kernel's hint says, on which the next read's choice to wait for an edge rests.
TEST(TcpReadHint, ReportsBytesAndAPendingEndAsLeftBehind) {
  enum class Hint { None, Socket, Listener };
  struct Case {
    const char* name;
    Hint hint;
    std::size_t buffer;  // read with this much room
    bool end;            // the writer's end of input comes with the bytes
    bool more;           // expected after the first read of the 5 bytes sent
  };
  const Case cases[] = {
      {"all read, nothing left", Hint::Socket, 64, false, false},
      {"end of input waits behind the bytes", Hint::Socket, 64, true, true},
      {"bytes left in the socket", Hint::Socket, 2, false, true},
      {"no hint: always more", Hint::None, 64, false, true},
      {"accepted sockets take the listener's hint", Hint::Listener, 64, true, true},
      {"and report nothing left from it", Hint::Listener, 64, false, false},
  };
  test::AsyncRunner runner(1);
  for (const Case& c : cases) {
    auto [first, then] = runner.run([](Case c) -> asio::awaitable<std::pair<io::ReadNow, io::ReadNow>> {
      auto [reader, writer] = co_await tcp_pair(c.hint == Hint::Listener);
      if (c.hint == Hint::Socket) io::enable_read_hint(reader.native_handle());
      writer.send(asio::buffer("hello", 5));
      if (c.end) writer.shutdown(tcp::socket::shutdown_send);
      asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);  // loopback has delivered
      co_await settle.async_wait(kAwait);
      char into[64];
      io::ReadNow first = io::read_now(reader, asio::buffer(into, c.buffer));
      io::ReadNow then = io::read_now(reader, asio::buffer(into));
      co_return std::pair{first, then};
    }(c));
    EXPECT_FALSE(first.error) << c.name << ": " << first.error.message();
    EXPECT_EQ(first.bytes, std::min<std::size_t>(5, c.buffer)) << c.name;
    EXPECT_EQ(first.more, c.more) << c.name;
    const auto expected_then = c.end ? asio::error::eof : c.buffer < 5 ? boost::system::error_code{}
                                                                       : asio::error::would_block;
    EXPECT_EQ(then.error, expected_then) << c.name;
    EXPECT_FALSE(then.error == asio::error::would_block && then.more) << c.name;
  }
}

// One read of a TcpSide bounded by `limit`: the bytes, and false when it neither brought bytes
// nor the end (a read that never came back is a lost wake-up).
asio::awaitable<std::pair<std::string, bool>> read_once(io::TcpSide& side, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::byte chunk[256];
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (side.read_some(chunk) || timer.async_wait(kAwait));
  if (raced.index() == 1) co_return std::pair{std::string(), false};
  Result<std::size_t> n = std::get<0>(std::move(raced));
  if (!n.ok()) co_return std::pair{std::string(), false};
  co_return std::pair{std::string(reinterpret_cast<const char*>(chunk), *n), true};
}

// Until the end of input: everything read, and whether the end was seen.
asio::awaitable<std::pair<std::string, bool>> read_to_end(io::TcpSide& side) {
  std::string got;
  for (;;) {
    auto [part, answered] = co_await read_once(side, 1s);
    if (!answered || part.empty()) co_return std::pair{got, answered};
    got += part;
  }
}

// The first read empties the socket; the next bytes and the end then arrive together or apart.
asio::awaitable<std::pair<std::string, bool>> end_after_bytes(bool end_with_bytes) {
  auto [reader, writer] = co_await tcp_pair();
  io::TcpSide side(std::move(reader));
  writer.send(asio::buffer("ab", 2));
  auto [got, answered] = co_await read_once(side, 1s);
  if (!answered) co_return std::pair{got, false};
  writer.send(asio::buffer("cd", 2));
  if (end_with_bytes) writer.shutdown(tcp::socket::shutdown_send);
  asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
  co_await settle.async_wait(kAwait);
  if (!end_with_bytes) writer.shutdown(tcp::socket::shutdown_send);
  auto [rest, ended] = co_await read_to_end(side);
  co_return std::pair{got + rest, ended};
}

// Everything came before the socket was even accepted: its first wait must not sleep.
asio::awaitable<std::pair<std::string, bool>> all_before_accept() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket writer(ex);
  co_await writer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  writer.send(asio::buffer("abcd", 4));
  writer.shutdown(tcp::socket::shutdown_send);
  asio::steady_timer settle(ex, 20ms);
  co_await settle.async_wait(kAwait);
  io::TcpSide side(co_await acceptor.async_accept(asio::use_awaitable));
  co_return co_await read_to_end(side);
}

TEST(EdgeWait, TcpSideSeesAnEndThatCameWithTheLastBytes) {
  test::AsyncRunner runner(2);
  for (const bool end_with_bytes : {true, false}) {
    auto strand = asio::make_strand(runner.executor());
    auto [got, ended] = runner.run(asio::co_spawn(strand, end_after_bytes(end_with_bytes), asio::use_awaitable));
    EXPECT_EQ(got, "abcd") << end_with_bytes;
    EXPECT_TRUE(ended) << "end of input missed; together with the bytes: " << end_with_bytes;
  }
  auto strand = asio::make_strand(runner.executor());
  auto [got, ended] = runner.run(asio::co_spawn(strand, all_before_accept(), asio::use_awaitable));
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(ended) << "end of input missed when it came before the accept";
}

constexpr int kTcpRounds = 2000;

// A writer thread sends one byte at a time, each only once the one before was read: a lost
// wake-up stops the count for good.
asio::awaitable<std::pair<std::string, bool>> byte_by_byte() {
  auto [reader, writer] = co_await tcp_pair();
  io::TcpSide side(std::move(reader));
  std::atomic<int> read_so_far{0};
  std::atomic<bool> stop{false};
  std::thread sender([&writer, &read_so_far, &stop] {
    for (int i = 0; i < kTcpRounds && !stop; ++i) {
      while (read_so_far.load() < i && !stop) std::this_thread::yield();
      writer.send(asio::buffer("x", 1));
    }
    writer.shutdown(tcp::socket::shutdown_send);
  });
  std::string got;
  bool ended = false;
  for (;;) {
    auto [part, answered] = co_await read_once(side, 2s);
    if (!answered || part.empty()) {
      ended = answered;
      break;
    }
    got += part;
    read_so_far = static_cast<int>(got.size());
  }
  stop = true;
  sender.join();
  co_return std::pair{got, ended};
}

TEST(EdgeWait, EveryTcpWriteAfterADrainWakesTheReader) {
  test::AsyncRunner runner(2);  // the reactor and the reading strand may be on different threads
  auto strand = asio::make_strand(runner.executor());
  auto [got, ended] = runner.run(asio::co_spawn(strand, byte_by_byte(), asio::use_awaitable), 60s);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kTcpRounds));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tevla
