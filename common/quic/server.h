// A QUIC server endpoint: one UDP socket accepting many connections, routed by connection id.
//
// Usage:
//   auto server = quic::Server::bind(executor, {address_v4::loopback(), 0}, config);
//   while (true) {
//     auto conn = co_await (*server)->accept();
//     if (!conn.ok()) break;
//     co_spawn(executor, serve(std::move(*conn)), detached);
//   }
//
// Several servers may share one port, one per event loop (bind_group): the kernel spreads
// peers over their sockets by address and port, and a datagram that reaches a server other than
// its connection's (the peer's address or port changed) is handed to the owning connection.
//
// Threads: the endpoint runs on a strand of its own and each connection on another; accept()
// may be awaited from any coroutine. Lifetime: close() (or destroying the Server) stops
// accepting and closes the socket once the last connection has finished lingering; connections
// already accepted stay usable until then (their handles keep them).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/quic/config.h"
#include "common/quic/connection.h"

namespace tevla::quic {

namespace detail {
class ServerCore;
}

class Server {
 public:
  // Binds the socket and loads the certificate and key; errors name what failed.
  static Result<std::unique_ptr<Server>> bind(boost::asio::any_io_executor executor,
                                              boost::asio::ip::udp::endpoint local, ServerConfig config);
  // One server per executor, all on `local` (port 0: the port the first one got) with
  // SO_REUSEPORT, knowing each other's connection ids. Each server may be closed or destroyed on
  // its own; the others go on routing to the connections it still has.
  static Result<std::vector<std::unique_ptr<Server>>> bind_group(std::vector<boost::asio::any_io_executor> executors,
                                                                 boost::asio::ip::udp::endpoint local,
                                                                 ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The next connection whose handshake completed. Fails after close(); cancellation gives
  // ErrorKind::Cancelled and loses no connection.
  boost::asio::awaitable<Result<Connection>> accept();

  boost::asio::ip::udp::endpoint local_endpoint() const;
  // Stops answering datagrams of unknown connections with stateless resets (close() does too).
  // Servers sharing a port (SO_REUSEPORT) call it on all of them before closing any: as their
  // sockets leave the port one by one the kernel moves a peer's datagrams to another socket,
  // whose reset would overtake the CONNECTION_CLOSE the peer's own connection is sending.
  // Thread-safe.
  void stop_resets();
  // Stops accepting; connections not yet taken are closed (code 0).
  void close();

 private:
  explicit Server(std::shared_ptr<detail::ServerCore> core);
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace tevla::quic
