// A QUIC connection (client or server side), as a copyable handle.
//
// Usage (client):
//   quic::ClientConfig config;
//   config.alpn = {"h3"};
//   config.server_name = "localhost";
//   config.verify_certificate = [](std::span<const std::uint8_t> der) -> Status { ... };
//   auto connected = co_await quic::connect(remote_endpoint, config);
//   if (!connected.ok()) ... connected.failure().error.message() ...
//   quic::Connection conn = std::move(connected).connection();
//   auto stream = co_await conn.open_bidi();
//   co_await stream->write(boost::asio::buffer(request), /*fin=*/true);
//   auto answer = co_await stream->read_to_end(64 * 1024);
//   conn.close(0, "bye");
//   CloseReason how = co_await conn.closed();
//
// Threads: each connection runs on a strand of its own (made from the executor it was created
// on); every method may be called from any coroutine or thread, and awaitables complete on the
// caller's executor. ngtcp2 is driven only from that strand, never from inside its callbacks.
//
// Lifetime: the connection lives while a Connection handle exists. When the last handle goes
// away the connection is closed (code 0, no reason) if it is still open; Stream handles do not
// keep it open. After a close it lingers ~3 PTO to answer the peer, by itself. Destroying the
// io_context drops every pending operation (their coroutine frames are destroyed, not resumed).
//
// Accepted streams wait in the connection's queue until taken: an accept that is cancelled (for
// example the losing side of an `||` race) loses none of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/quic/close_reason.h"
#include "common/quic/stream.h"

namespace tevla::quic {

namespace detail {
class ConnectionCore;
struct ConnectionOwner;
}

class Connection {
 public:
  Connection() = default;  // an empty handle: valid() is false

  bool valid() const { return owner_ != nullptr; }

  // Opens a stream of ours; waits while the peer's stream limit is reached. Fails once the
  // connection is closed.
  boost::asio::awaitable<Result<Stream>> open_bidi();
  boost::asio::awaitable<Result<Stream>> open_uni();
  // Called on the connection's strand: a unidirectional stream of ours opened at once, or nothing
  // when opening would wait or fail (the peer's limit, a handshake still going, a closed
  // connection) or when called anywhere else. For senders that would rather not start a task.
  std::optional<Stream> try_open_uni_now();

  // Takes the next stream the peer opened, waiting for one. Fails once the connection is closed
  // and no stream is left in the queue; cancellation gives ErrorKind::Cancelled.
  boost::asio::awaitable<Result<Stream>> accept_bidi();
  boost::asio::awaitable<Result<Stream>> accept_uni();

  // Closes with an application error code and reason (sent to the peer). Idempotent; returns at
  // once: await closed() to know when it is done. Bytes and FINs already written are delivered
  // first (until acknowledged, for at most about a second); meanwhile opens, accepts and writes
  // fail with the close text and reads go on.
  void close(std::uint64_t code, std::string_view reason);

  // Completes when the connection has closed (by either side, or on idle timeout), with how.
  boost::asio::awaitable<CloseReason> closed();
  // The close reason once closed; none while open.
  std::optional<CloseReason> close_reason() const;

  // The ALPN protocol the handshake agreed on.
  std::string alpn() const;
  // The strand the connection runs on. A coroutine running here awaits the connection's and its
  // streams' operations without a switch of threads. A null executor for an empty handle.
  boost::asio::any_io_executor executor() const;
  // Follow the connection's path: they change when the peer migrates or we move.
  boost::asio::ip::udp::endpoint remote_endpoint() const;
  boost::asio::ip::udp::endpoint local_endpoint() const;

  // Client: moves the connection to a socket on a fresh local port, as a client behind a NAT
  // that rebinds (PathChange::NatRebinding: same connection id) or one that changes networks
  // (PathChange::Migration: the next connection id the server issued) would. Fails on a server
  // connection, a closed one, or, for a migration, while the server has issued no spare id.
  enum class PathChange { NatRebinding, Migration };
  boost::asio::awaitable<Status> change_local_port(PathChange how);

 private:
  friend class detail::ConnectionCore;
  explicit Connection(std::shared_ptr<detail::ConnectionOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::ConnectionOwner> owner_;
};

}  // namespace tevla::quic
