// `QuicSide`: a bidirectional QUIC stream (both halves) as a side of the byte pump
// (common/io/pump.h). `close_write` finishes the sending half, so the peer sees the end of the
// stream. Holds a stream handle; when the last handle goes while a direction is still open the
// QUIC layer resets it. One read and one write may be in flight at once (the pump's use).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>

#include "common/error.h"
#include "common/quic/stream.h"

namespace tevla::io {

class QuicSide {
 public:
  explicit QuicSide(quic::Stream stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buffer) {
    return stream_.read_some(boost::asio::buffer(buffer.data(), buffer.size()));
  }
  boost::asio::awaitable<Status> write_all(std::span<const std::byte> bytes) {
    return stream_.write(boost::asio::buffer(bytes.data(), bytes.size()));
  }
  boost::asio::awaitable<Status> close_write() { return stream_.finish(); }

  // Bulk bytes go into the stream's send buffer in the block they were read into.
  using Block = quic::SendBlock;
  static constexpr std::size_t kBlockSize = quic::kSendBlockSize;
  static Block take_block() { return quic::take_send_block(); }
  boost::asio::awaitable<Status> write_block(Block& block, std::size_t size) {
    return stream_.write_block(block, size);
  }

  quic::Stream& stream() { return stream_; }

 private:
  quic::Stream stream_;
};

}  // namespace tevla::io
