// One QUIC stream of a connection, as a cheap copyable handle (shared state + stream id).
//
// Threads: a handle may be used from any coroutine on any executor; every operation runs on the
// connection's strand and completes on the caller's executor. At most one read and one write
// (or finish) may be outstanding on a stream at a time; reading and writing concurrently from two
// coroutines (a pump in each direction) is the intended use.
//
// Lifetime: the handle keeps the stream's buffers alive, not the connection: once the connection
// closes, operations fail with its close text. When the last handle of a stream goes away while
// a direction is still open, the stream is reset / stop-sending is sent (code 0).
//
// Errors: a RESET_STREAM from the peer fails reads ("stream reset by peer (code N)"), a
// STOP_SENDING fails writes ("stream stopped by peer"; ngtcp2 0.12 does not pass the code on); both have kind ConnectionReset.
// A closed connection fails both with its close text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/quic/detail/block_pool.h"

namespace tevla::quic {

namespace detail {
struct StreamHandle;
}

// A buffer of kSendBlockSize bytes that Stream::write_block may take over instead of copying.
// Owned by its holder; safe to make and to drop on any thread.
using SendBlock = detail::Block;
inline constexpr std::size_t kSendBlockSize = detail::kBlockSize;
inline SendBlock take_send_block() { return detail::take_block(kSendBlockSize); }

class Stream {
 public:
  Stream() = default;  // an empty handle: valid() is false, every operation fails

  bool valid() const { return handle_ != nullptr; }
  std::int64_t id() const;
  bool bidirectional() const;
  // Whether this side opened the stream.
  bool locally_opened() const;
  // The strand of the stream's connection (see Connection::executor()); null for an empty handle.
  boost::asio::any_io_executor executor() const;

  // Reads what is available, at least one byte; 0 at the end of the stream (FIN).
  // Credit for the bytes returned is given back to the peer now. An empty buffer waits until bytes
  // or the end are there and takes nothing (0 either way): a reader can wait without a buffer.
  boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer);
  // Reads until FIN. More than `limit` bytes: the error "stream too long".
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // Called on the connection's strand: the whole stream, read now, when its end has come already
  // and it holds at most `limit` bytes (a small notice, typically); otherwise, or anywhere else,
  // takes nothing and returns nullopt, and read_to_end is the way.
  std::optional<std::vector<std::uint8_t>> try_read_to_end_now(std::size_t limit);

  // Queues all of `data` for sending; completes once it is buffered (waits while the stream's
  // send buffer is full). With `fin` the stream's sending side ends after the data.
  boost::asio::awaitable<Status> write(boost::asio::const_buffer data, bool fin = false);
  // Called on the connection's strand: buffers all of `data` (and the FIN) at once and returns
  // true when the send buffer has room for it; otherwise, or anywhere else, takes nothing and
  // returns false.
  bool try_write_now(boost::asio::const_buffer data, bool fin = false);
  // As write of the block's first `size` bytes (at most kSendBlockSize), for bulk transfers: a large piece becomes part
  // of the send buffer as it is, without a copy. `block` is empty afterwards when it was taken,
  // and keeps its bytes otherwise (the caller may read into it again). `block` must live until
  // the write completes.
  boost::asio::awaitable<Status> write_block(SendBlock& block, std::size_t size);
  // Ends the sending side (FIN) after what was written.
  boost::asio::awaitable<Status> finish();

  // From now on the stream's bytes need not leave at once: they go in the next packets the
  // connection sends anyway (an answer, an acknowledgement), or a few milliseconds after they
  // were written at the latest. For small notices, which then cost the peer no wake-up of their own.
  void send_unhurried();

  // Abandons the sending side (RESET_STREAM) / asks the peer to stop sending (STOP_SENDING).
  // Fire and forget; safe on a closed stream.
  void reset(std::uint64_t code = 0);
  void stop_sending(std::uint64_t code = 0);

 private:
  friend struct detail::StreamHandle;
  explicit Stream(std::shared_ptr<detail::StreamHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::StreamHandle> handle_;
};

}  // namespace tevla::quic
