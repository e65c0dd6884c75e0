#include "common/quic/stream.h"

#include "common/quic/detail/connection_core.h"

namespace tevla::quic {

namespace asio = boost::asio;
using detail::Handler;

namespace {
Error empty_handle() { return Error("empty stream handle", ErrorKind::InvalidInput); }
template <class T>
asio::awaitable<Result<T>> failed() {
  co_return empty_handle();
}
asio::awaitable<Result<std::size_t>> ready(std::size_t n) { co_return n; }
}  // namespace

std::int64_t Stream::id() const { return handle_ ? handle_->state->id : -1; }
bool Stream::bidirectional() const { return handle_ && handle_->state->bidi; }
bool Stream::locally_opened() const { return handle_ && handle_->state->local; }
asio::any_io_executor Stream::executor() const {
  return handle_ ? asio::any_io_executor(handle_->core->strand()) : asio::any_io_executor();
}

// Not a coroutine: the awaitable is on_strand's own, so a reader waiting for bytes (a relay
// visitor's idle keep-alive stream, say) holds no frame of this function as well.
asio::awaitable<Result<std::size_t>> Stream::read_some(asio::mutable_buffer buffer) {
  if (!handle_) return failed<std::size_t>();
  auto h = handle_;
  h->used = true;
  // On the connection's strand bytes already received are taken at once, like a write that fits.
  if (h->core->strand().running_in_this_thread()) {
    if (auto n = h->core->read_now(h->state, buffer)) return ready(*n);
  }
  auto start = [h, buffer](Handler<Result<std::size_t>> done) { h->core->read(h->state, buffer, std::move(done)); };
  return detail::on_strand<Result<std::size_t>>(h->core->strand(), std::move(start));
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Stream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  // Filled by the reads only: a small notice costs no clearing of the whole chunk.
  const std::size_t chunk_size = std::min<std::size_t>(limit + 1, 64 * 1024);
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
  while (true) {
    auto n = co_await read_some(asio::buffer(chunk.get(), chunk_size));
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) {
      stop_sending(0);
      co_return Error("stream too long", ErrorKind::InvalidData);
    }
    out.insert(out.end(), chunk.get(), chunk.get() + *n);
  }
}

std::optional<std::vector<std::uint8_t>> Stream::try_read_to_end_now(std::size_t limit) {
  if (!handle_ || !handle_->core->strand().running_in_this_thread()) return std::nullopt;
  auto whole = handle_->core->read_all_now(handle_->state, limit);
  if (whole) handle_->used = true;
  return whole;
}

asio::awaitable<Status> Stream::write(asio::const_buffer data, bool fin) {
  if (!handle_) co_return empty_handle();
  auto h = handle_;
  h->used = true;
  // On the connection's strand a write that fits is taken at once: no round through the scheduler.
  if (try_write_now(data, fin)) co_return ok_status();
  auto start = [h, data, fin](Handler<Status> done) { h->core->write(h->state, data, fin, std::move(done)); };
  auto result = co_await detail::on_strand<Status>(h->core->strand(), std::move(start));
  co_return result;
}

asio::awaitable<Status> Stream::write_block(SendBlock& block, std::size_t size) {
  if (!handle_) co_return empty_handle();
  if (size > kSendBlockSize) co_return Error("a send block holds at most 64 KiB", ErrorKind::InvalidInput);
  auto h = handle_;
  h->used = true;
  if (h->core->strand().running_in_this_thread() && h->core->write_block_now(h->state, block, size)) {
    co_return ok_status();
  }
  // Off the strand or no room yet: the ordinary write, which waits for room and copies.
  co_return co_await write(asio::const_buffer(block.get(), size));
}

bool Stream::try_write_now(asio::const_buffer data, bool fin) {
  if (!handle_ || !handle_->core->strand().running_in_this_thread()) return false;
  handle_->used = true;
  return handle_->core->write_now(handle_->state, data, fin);
}

asio::awaitable<Status> Stream::finish() {
  auto result = co_await write(asio::const_buffer(), true);
  co_return result;
}

void Stream::send_unhurried() {
  if (!handle_) return;
  auto h = handle_;
  if (h->core->strand().running_in_this_thread()) {
    h->state->unhurried = true;
    return;
  }
  asio::post(h->core->strand(), [h] { h->state->unhurried = true; });  // before any write made after it
}

void Stream::reset(std::uint64_t code) {
  if (!handle_) return;
  auto h = handle_;
  h->used = true;
  asio::post(h->core->strand(), [h, code] { h->core->reset_stream(h->state, code); });
}

void Stream::stop_sending(std::uint64_t code) {
  if (!handle_) return;
  auto h = handle_;
  h->used = true;
  asio::post(h->core->strand(), [h, code] { h->core->stop_sending(h->state, code); });
}

}  // namespace tevla::quic
