// The reads' deadline on a real loopback socket: a deadline that passes cancels the read bound to
// it and stays expired for the next read; an unarmed one leaves reads alone; the deadline can be
// armed again and again, also once its timer has gone quiet (after an expiry or a disarm), and
// a later deadline replaces an earlier one that was disarmed.
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include "common/io/read_deadline.h"
#include "tests/support/async_runner.h"

namespace tevla {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = io::ReadDeadline::Clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Pair {
  tcp::socket reader;
  tcp::socket writer;
};

asio::awaitable<Pair> connected_pair() {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::acceptor acceptor(strand, {asio::ip::address_v4::loopback(), 0});
  tcp::socket writer(strand);
  co_await writer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket reader = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::move(reader), std::move(writer)};
}

// One read of a byte, bound to the deadline: true when it was cancelled, false when it got the
// byte.
asio::awaitable<bool> read_cancelled(tcp::socket& socket, io::ReadDeadline& deadline) {
  char byte = 0;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                 asio::bind_cancellation_slot(deadline.slot(), kAwait));
  co_return ec == asio::error::operation_aborted;
}

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> send_byte_later(tcp::socket& socket, std::chrono::milliseconds after) {
  co_await pause(after);
  co_await asio::async_write(socket, asio::buffer("x", 1), asio::use_awaitable);
}

TEST(ReadDeadline, CancelsTheBoundReadEachTimeItIsArmedAgain) {
  test::AsyncRunner runner(1);
  runner.run([]() -> asio::awaitable<void> {
    auto [reader, writer] = co_await connected_pair();
    io::ReadDeadline deadline(reader.get_executor());

    // Never armed: the read waits for its byte.
    asio::co_spawn(writer.get_executor(), send_byte_later(writer, 60ms), asio::detached);
    EXPECT_FALSE(co_await read_cancelled(reader, deadline));
    EXPECT_FALSE(deadline.expired());

    // Each round starts from a timer with nothing left to wait for: after an expiry, after a
    // disarm, after a deadline that was moved to later.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      deadline.arm(Clock::now() + 30ms);
      EXPECT_TRUE(deadline.armed());
      EXPECT_TRUE(co_await read_cancelled(reader, deadline));
      EXPECT_TRUE(deadline.expired());
      EXPECT_FALSE(deadline.armed());

      deadline.arm(Clock::now() + 10s);
      deadline.disarm();
      EXPECT_FALSE(deadline.expired());
      co_await pause(20ms);
    }

    // Disarmed before it passes: a read after that point gets its byte.
    deadline.arm(Clock::now() + 20ms);
    deadline.disarm();
    asio::co_spawn(writer.get_executor(), send_byte_later(writer, 80ms), asio::detached);
    EXPECT_FALSE(co_await read_cancelled(reader, deadline));

    // An earlier deadline replaced by a later one: the read ends at the later one, not before
    // the earlier had passed (the byte comes between the two).
    deadline.arm(Clock::now() + 20ms);
    deadline.arm(Clock::now() + 10s);
    asio::co_spawn(writer.get_executor(), send_byte_later(writer, 80ms), asio::detached);
    EXPECT_FALSE(co_await read_cancelled(reader, deadline));
    deadline.arm(Clock::now() + 30ms);
    EXPECT_TRUE(co_await read_cancelled(reader, deadline));
  }());
}

}  // namespace
}  // namespace tevla
