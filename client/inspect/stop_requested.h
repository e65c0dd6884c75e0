// Whether the calling task has been asked to stop (the inspector's shutdown cancels its
// connection tasks). A cancellation reaches only the operation in flight when it comes, so code
// that starts one operation after another asks this before each, or a read begun just after the
// cancellation would wait forever.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace tevla::inspect {

inline boost::asio::awaitable<bool> stop_requested() {
  co_return (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tevla::inspect
