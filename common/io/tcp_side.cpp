/*
 * Joins the immediate read, the readiness wait and the write helper into one side of a pump,
 * turning error codes into Error. Reads share drained_: each one records whether it emptied the
 * socket, and the next call waits first if it did.
 */
#include "common/io/tcp_side.h"

#include "common/io/edge_wait.h"
#include "common/io/tcp_read.h"
#include "common/io/tcp_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevla::io {

namespace asio = boost::asio;

asio::awaitable<Result<std::size_t>> TcpSide::read_some(std::span<std::byte> buffer) {
  for (;;) {
    if (drained_) {
      auto [ec] = co_await async_wait_readable(socket_, true, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from_error_code(ec);
    }
    const ReadNow got = read_now(socket_, asio::buffer(buffer.data(), buffer.size()));
    drained_ = !got.more;
    // An event that brought no bytes. read_now left more false, so drained_ is true and the loop
    // goes back to waiting instead of spinning.
    if (got.error == asio::error::would_block) continue;
    // drained_ is true here as well, so another read after the end would begin with a wait.
    if (got.error == asio::error::eof) co_return std::size_t{0};
    if (got.error) co_return Error::from_error_code(got.error);
    co_return got.bytes;
  }
}

TcpSide::TcpSide(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  enable_read_hint(socket_.native_handle());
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
