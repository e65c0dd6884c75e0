// Writing a whole buffer to a TCP socket from a coroutine, trying a plain send first.
//
// The first try is a send that never blocks, in whatever mode the descriptor is (so no system
// call is spent putting it in non-blocking mode first); what it leaves unsent goes out with an
// asynchronous write, which waits for room.
// Small writes almost always fit the send buffer at once, and then no completion goes through
// the scheduler (an asynchronous write that finishes at once is still queued as a handler).
// The socket is borrowed and used from one strand, as for any other operation on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tevla::io {

// All of `bytes`, or the first error.
boost::asio::awaitable<boost::system::error_code> write_all_now(boost::asio::ip::tcp::socket& socket,
                                                                boost::asio::const_buffer bytes);

}  // namespace tevla::io
