// Reading a TCP socket without blocking, with the kernel's hint of whether anything is left.
//
// `enable_read_hint` asks the kernel (TCP_INQ) to report, with every read, the bytes still
// queued; it counts a pending end of input as something left. So `more` false after a read means
// the socket is empty and any later byte or end of input raises a new event: the next read may
// wait for it with io::async_wait_readable(socket, /*drained=*/true, ...) instead of trying the
// socket first. Without the hint (not enabled, or a kernel without it) `more` is true after every
// read that brought bytes, which costs one read that finds nothing, as Asio's own reads do.
//
// The socket is borrowed; use it from its strand.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace tevla::io {

// A failure only leaves reads without the hint. On a listening socket, for every socket it
// accepts (Linux copies the setting into them).
void enable_read_hint(int descriptor);

struct ReadNow {
  std::size_t bytes = 0;
  boost::system::error_code error;  // would_block: nothing there now; eof: end of input
  bool more = true;                 // the socket may have more right now (see above)
};

// One recvmsg into `into` (not empty) that never blocks.
ReadNow read_now(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into);

}  // namespace tevla::io
