/*
 * Forwards the calls made on a Connection handle to the ConnectionCore behind owner_. Opening and
 * accepting share stream_op; operations that wait pass a completion handler to the core on its
 * strand through on_strand. Those coroutines hold the core and not the owner, so a pending
 * operation does not count as a handle. With an empty handle, calls give an error, a default value
 * or nothing instead of reaching for a core.
 */
#include "common/quic/connection.h"

#include "common/quic/detail/connection_core.h"

namespace tevla::quic {

namespace asio = boost::asio;
using detail::Handler;

namespace {
Error empty_handle() { return Error("empty connection handle", ErrorKind::InvalidInput); }

// The two flags select one of four operations: bidi true with open false, for example, is
// accept_bidi.
asio::awaitable<Result<Stream>> stream_op(std::shared_ptr<detail::ConnectionCore> core, bool bidi, bool open) {
  // On the connection's strand a stream that can be had now is taken without a scheduler pass.
  if (core->strand().running_in_this_thread()) {
    // An empty answer is not an error here: the request falls through to the handler path below,
    // which can wait or report a failure.
    if (auto now = open ? core->open_now(bidi) : core->accept_now(bidi)) co_return std::move(*now);
  }
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto start = [core, bidi, open](Handler<Result<Stream>> h) {
    if (open) {
      core->open_stream(bidi, std::move(h));
    } else {
      core->accept_stream(bidi, std::move(h));
    }
  };
  auto result = co_await detail::on_strand<Result<Stream>>(core->strand(), std::move(start));
  co_return result;
}
}  // namespace

asio::awaitable<Result<Stream>> Connection::open_bidi() {
  if (!owner_) co_return empty_handle();
  auto result = co_await stream_op(owner_->core, true, true);
  co_return result;
}

asio::awaitable<Result<Stream>> Connection::open_uni() {
  if (!owner_) co_return empty_handle();
  auto result = co_await stream_op(owner_->core, false, true);
  co_return result;
}

// owner_ is tested first because the strand check goes through it. Off the strand the core is not
// asked for a stream at all.
std::optional<Stream> Connection::try_open_uni_now() {
  if (!owner_ || !owner_->core->strand().running_in_this_thread()) return std::nullopt;
  return owner_->core->open_now(false);
}

asio::awaitable<Result<Stream>> Connection::accept_bidi() {
  if (!owner_) co_return empty_handle();
  auto result = co_await stream_op(owner_->core, true, false);
  co_return result;
}

asio::awaitable<Result<Stream>> Connection::accept_uni() {
  if (!owner_) co_return empty_handle();
  auto result = co_await stream_op(owner_->core, false, false);
  co_return result;
}

// The reason is copied, so the caller's view need not outlive this call.
void Connection::close(std::uint64_t code, std::string_view reason) {
  if (owner_) owner_->core->close(code, std::string(reason));
}

// An empty handle completes at once with a default CloseReason, whose text() is "closed locally
// with code 0".
asio::awaitable<CloseReason> Connection::closed() {
  if (!owner_) co_return CloseReason{};
  auto core = owner_->core;
  auto start = [core](Handler<CloseReason> h) { core->wait_closed(std::move(h)); };
  auto result = co_await detail::on_strand<CloseReason>(core->strand(), std::move(start));
  co_return result;
}

// No value means either still open or an empty handle; valid() tells which.
std::optional<CloseReason> Connection::close_reason() const {
  if (!owner_) return std::nullopt;
  return owner_->core->close_reason();
}

std::string Connection::alpn() const { return owner_ ? owner_->core->alpn() : std::string(); }

asio::any_io_executor Connection::executor() const {
  return owner_ ? asio::any_io_executor(owner_->core->strand()) : asio::any_io_executor();
}

asio::ip::udp::endpoint Connection::remote_endpoint() const {
  return owner_ ? owner_->core->remote_endpoint() : asio::ip::udp::endpoint();
}

asio::ip::udp::endpoint Connection::local_endpoint() const {
  return owner_ ? owner_->core->local_endpoint() : asio::ip::udp::endpoint();
}

// The core takes a flag instead of the enum: true for Migration, false for NatRebinding.
asio::awaitable<Status> Connection::change_local_port(PathChange how) {
  if (!owner_) co_return empty_handle();
  auto core = owner_->core;
  auto start = [core, how](Handler<Status> h) { core->change_local_port(how == PathChange::Migration, std::move(h)); };
  auto result = co_await detail::on_strand<Status>(core->strand(), std::move(start));
  co_return result;
}

}  // namespace tevla::quic
