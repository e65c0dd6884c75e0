#include "common/io/tcp_side.h"

#include "common/io/tcp_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevla::io {

namespace asio = boost::asio;

asio::awaitable<Result<std::size_t>> TcpSide::read_some(std::span<std::byte> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Error::from_error_code(ec);
  co_return n;
}

TcpSide::TcpSide(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;  // a socket that refuses only makes every write asynchronous
  socket_.non_blocking(true, ignored);
}

asio::awaitable<Status> TcpSide::write_all(std::span<const std::byte> bytes) {
  const boost::system::error_code ec = co_await write_all_now(socket_, asio::buffer(bytes.data(), bytes.size()));
  if (ec) co_return Error::from_error_code(ec);
  co_return ok_status();
}

asio::awaitable<Status> TcpSide::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return Error::from_error_code(ec);
  co_return ok_status();
}

}  // namespace tevla::io
