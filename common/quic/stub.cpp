// Placeholder until the transport lands: every operation fails with "not implemented".
#include <boost/asio/this_coro.hpp>

#include "common/quic/client.h"
#include "common/quic/server.h"

namespace tevla::quic {
namespace detail {
// Empty definitions make these detail types complete within this file; they carry no state.
struct StreamHandle {};
struct ConnectionOwner {};
class ServerCore {};
}  // namespace detail

namespace {
// Builds a fresh Error per call, which the callers below convert into their own Result, Status or
// failure type.
Error not_implemented() { return Error("not implemented"); }
}  // namespace

std::string CloseReason::text() const { return reason; }

// A placeholder that a caller can tell from a real stream number, since QUIC stream ids are never
// negative.
std::int64_t Stream::id() const { return -1; }
bool Stream::bidirectional() const { return false; }
bool Stream::locally_opened() const { return false; }
// The co_return makes this a coroutine, so the caller receives the error from co_await and not
// from the plain call. The buffer is left untouched.
boost::asio::awaitable<Result<std::size_t>> Stream::read_some(boost::asio::mutable_buffer) { co_return not_implemented(); }
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> Stream::read_to_end(std::size_t) { co_return not_implemented(); }
boost::asio::awaitable<Status> Stream::write(boost::asio::const_buffer, bool) { co_return not_implemented(); }
boost::asio::awaitable<Status> Stream::finish() { co_return not_implemented(); }
// With no return value there is no way to report the error, so this call silently does nothing.
void Stream::reset(std::uint64_t) {}
void Stream::stop_sending(std::uint64_t) {}

boost::asio::awaitable<Result<Stream>> Connection::open_bidi() { co_return not_implemented(); }
boost::asio::awaitable<Result<Stream>> Connection::open_uni() { co_return not_implemented(); }
boost::asio::awaitable<Result<Stream>> Connection::accept_bidi() { co_return not_implemented(); }
boost::asio::awaitable<Result<Stream>> Connection::accept_uni() { co_return not_implemented(); }
void Connection::close(std::uint64_t, std::string_view) {}
// Completes on the first await with a default CloseReason and does not wait for an end, while
// close_reason() keeps answering nullopt.
boost::asio::awaitable<CloseReason> Connection::closed() { co_return CloseReason{}; }
std::optional<CloseReason> Connection::close_reason() const { return std::nullopt; }
std::string Connection::alpn() const { return {}; }
boost::asio::ip::udp::endpoint Connection::remote_endpoint() const { return {}; }
boost::asio::ip::udp::endpoint Connection::local_endpoint() const { return {}; }

boost::asio::awaitable<ConnectResult> connect(boost::asio::ip::udp::endpoint, ClientConfig) {
  // The failure carries a stage as well as the error; Start is reported because no later step is
  // ever tried.
  co_return ConnectFailure{ConnectFailure::Stage::Start, not_implemented()};
}

// Not a coroutine, so the error is there as soon as the call returns. The executor, endpoint and
// config are dropped, and no socket is opened.
Result<std::unique_ptr<Server>> Server::bind(boost::asio::any_io_executor, boost::asio::ip::udp::endpoint, ServerConfig) {
  return not_implemented();
}
Server::Server(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
Server::~Server() = default;
boost::asio::awaitable<Result<Connection>> Server::accept() { co_return not_implemented(); }
boost::asio::ip::udp::endpoint Server::local_endpoint() const { return {}; }
void Server::close() {}

}  // namespace tevla::quic
