// `TcpSide`: a connected TCP socket as a side of the byte pump (common/io/pump.h). Reads return 0
// at end of input; `close_write` shuts down the send direction so the peer sees end of input
// while it can still send. Owns the socket; closing happens when the side is destroyed.
// Not thread-safe: use it from one strand (the pump does).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <span>

#include "common/error.h"

namespace tevla::io {

class TcpSide {
 public:
  // Writes try a send that never blocks before waiting (tcp_write.h), and reads ask for the
  // kernel's hint of what is left (tcp_read.h), so a read that emptied the socket is followed by
  // a wait without a system call rather than a read that finds nothing.
  explicit TcpSide(boost::asio::ip::tcp::socket socket);

  TcpSide(TcpSide&&) = default;
  TcpSide& operator=(TcpSide&&) = default;
  TcpSide(const TcpSide&) = delete;
  TcpSide& operator=(const TcpSide&) = delete;

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buffer);
  boost::asio::awaitable<Status> write_all(std::span<const std::byte> bytes);
  boost::asio::awaitable<Status> close_write();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  // The last read left nothing: wait for the next edge before reading. True at first, when the
  // reactor counts the socket's registration as an event: the first wait completes at once, and
  // a fresh connection costs no read that finds nothing.
  bool drained_ = true;
};

}  // namespace tevla::io
