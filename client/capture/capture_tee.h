// `CaptureTee`: a byte-pump side (common/io/pump.h) around another, that copies what is read
// through it into a shared capture buffer within the run's budget. The read's result, the bytes
// and their timing are passed on unchanged; writes and close_write go straight to the inner side.
// Capture adds one copy per read into the buffer and nothing once the buffer has stopped keeping.
//
// Owns the inner side; shares the buffer (with the forwarder that empties it) and the budget.
// Threads: as the inner side (the pump's strand).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "client/capture/byte_budget.h"
#include "client/capture/capture_buffer.h"
#include "common/error.h"
#include "common/io/pump.h"

namespace tevla {

namespace capture_tee_detail {
struct NoBlock {};
template <class Inner>
struct BlockOf {
  using type = NoBlock;
  static constexpr std::size_t size = 0;
};
template <io::BlockSink Inner>
struct BlockOf<Inner> {
  using type = typename Inner::Block;
  static constexpr std::size_t size = Inner::kBlockSize;
};
}  // namespace capture_tee_detail

template <class Inner>
class CaptureTee {
 public:
  CaptureTee(Inner inner, std::shared_ptr<SharedCaptureBuffer> buffer, std::shared_ptr<ByteBudget> budget, bool large)
      : inner_(std::move(inner)), buffer_(std::move(buffer)), budget_(std::move(budget)), large_(large) {}

  CaptureTee(CaptureTee&&) = default;
  CaptureTee& operator=(CaptureTee&&) = default;
  CaptureTee(const CaptureTee&) = delete;
  CaptureTee& operator=(const CaptureTee&) = delete;

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> into) {
    Result<std::size_t> got = co_await inner_.read_some(into);
    if (got.ok() && *got > 0) buffer_->keep(*budget_, large_, into.first(*got));
    co_return got;
  }
  boost::asio::awaitable<Status> write_all(std::span<const std::byte> bytes) { return inner_.write_all(bytes); }
  boost::asio::awaitable<Status> close_write() { return inner_.close_write(); }

  // Writes go to the inner side as they are, blocks included where it takes them.
  using Block = typename capture_tee_detail::BlockOf<Inner>::type;
  static constexpr std::size_t kBlockSize = capture_tee_detail::BlockOf<Inner>::size;
  static Block take_block()
    requires io::BlockSink<Inner>
  {
    return Inner::take_block();
  }
  boost::asio::awaitable<Status> write_block(Block& block, std::size_t size)
    requires io::BlockSink<Inner>
  {
    return inner_.write_block(block, size);
  }

  Inner& inner() { return inner_; }
  bool large() const { return large_; }

 private:
  Inner inner_;
  std::shared_ptr<SharedCaptureBuffer> buffer_;
  std::shared_ptr<ByteBudget> budget_;
  bool large_;
};

}  // namespace tevla
