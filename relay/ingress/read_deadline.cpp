#include "relay/ingress/read_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevla::relay {

namespace asio = boost::asio;

ReadDeadline::ReadDeadline(asio::any_io_executor executor) : timer_(std::move(executor)) {}

void ReadDeadline::arm(Clock::time_point due) {
  due_ = due;
  expired_ = false;
  // A later deadline is found by the wait in progress when it ends; only an earlier one needs
  // the timer moved.
  if (due < waiting_for_) {
    waiting_for_ = due;
    timer_.expires_at(due);  // wakes watch(), which waits again for the new time
  }
}

void ReadDeadline::disarm() {
  due_ = Clock::time_point::max();
  expired_ = false;
}

asio::awaitable<void> ReadDeadline::watch() {
  for (;;) {
    waiting_for_ = due_;
    timer_.expires_at(due_);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (ec == asio::error::operation_aborted) continue;  // moved earlier by arm()
    if (armed() && Clock::now() >= due_) {
      expired_ = true;
      due_ = Clock::time_point::max();
      signal_.emit(asio::cancellation_type::all);
    }
  }
}

}  // namespace tevla::relay
