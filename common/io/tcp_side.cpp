#include "common/io/tcp_side.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tevla::io {

namespace asio = boost::asio;

asio::awaitable<Result<std::size_t>> TcpSide::read_some(std::span<std::byte> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Error::from_error_code(ec);
  co_return n;
}

asio::awaitable<Status> TcpSide::write_all(std::span<const std::byte> bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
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
