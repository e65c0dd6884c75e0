#include "common/io/tcp_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tevla::io {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> write_all_now(asio::ip::tcp::socket& socket, asio::const_buffer bytes) {
  boost::system::error_code ec;
  const std::size_t sent = socket.write_some(bytes, ec);
  if (!ec && sent == bytes.size()) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  auto [error, n] = co_await asio::async_write(socket, bytes + (ec ? 0 : sent), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return error;
}

}  // namespace tevla::io
