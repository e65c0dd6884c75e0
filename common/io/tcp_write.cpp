/*
 * Makes one immediate send and gives Asio's composed write whatever the kernel did not take. A
 * send that takes everything, or fails for good, finishes the coroutine without suspending it.
 */
#include "common/io/tcp_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>

#include <sys/socket.h>

namespace tevla::io {

namespace asio = boost::asio;

namespace {

// One send that never blocks, whatever the descriptor's mode: the bytes taken, or the error.
std::size_t send_now(int descriptor, asio::const_buffer bytes, boost::system::error_code& ec) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE.
    n = ::send(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int code = errno;
  ec = code == EAGAIN || code == EWOULDBLOCK ? asio::error::would_block
                                             : boost::system::error_code(code, boost::system::system_category());
  return 0;
}

}  // namespace

asio::awaitable<boost::system::error_code> write_all_now(asio::ip::tcp::socket& socket, asio::const_buffer bytes) {
  boost::system::error_code ec;
  const std::size_t sent = send_now(socket.native_handle(), bytes, ec);
  if (!ec && sent == bytes.size()) co_return ec;
  if (ec && ec != asio::error::would_block) co_return ec;
  // If 600 of 1000 bytes were taken, this writes the last 400. After would_block sent is 0, so the
  // whole buffer goes out here.
  auto [error, n] = co_await asio::async_write(socket, bytes + sent, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return error;
}

}  // namespace tevla::io
