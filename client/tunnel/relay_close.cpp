/*
 * Closes a relay connection that is still open, then waits for the close to finish or for a timer,
 * whichever comes first.
 */
#include "client/tunnel/relay_close.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevla {

namespace asio = boost::asio;

asio::awaitable<void> close_relay_connection(quic::Connection connection, std::string_view reason,
                                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!connection.valid()) co_return;
  if (!connection.close_reason()) connection.close(0, reason);
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // The operation that finishes first cancels the other; `as_tuple` turns the timer's error into a
  // value, so nothing is thrown.
  co_await (connection.closed() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace tevla
