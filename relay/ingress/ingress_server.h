// The public HTTP listener: accepts visitor TCP connections and serves each one as a task of its
// own on a strand of its own (relay/ingress/visitor_connection.h), so a slow visitor or client
// holds up nobody else. Bind first, then co_spawn serve(); close() stops accepting (connections
// already accepted run to their end).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "common/error.h"
#include "relay/ingress/visitor_connection.h"

namespace tevla::relay {

class IngressServer {
 public:
  // `loop`: the event loop the listener and its connections run on (each on a strand of its own).
  // `reuse_port`: SO_REUSEPORT, for one listener per event loop on the same port.
  static Result<std::unique_ptr<IngressServer>> bind(boost::asio::io_context& loop,
                                                     const boost::asio::ip::tcp::endpoint& local,
                                                     std::shared_ptr<const IngressContext> context,
                                                     bool reuse_port = false);
  // One listener on each of `loops` (io_context executors or strands of them), sharing one port
  // with SO_REUSEPORT when there are several; port 0 asks once and the others take the port
  // given. A port that another process holds is refused, as a single listener would be.
  static Result<std::vector<std::unique_ptr<IngressServer>>> bind_group(
      const std::vector<boost::asio::any_io_executor>& loops, boost::asio::ip::tcp::endpoint local,
      std::shared_ptr<const IngressContext> context);
  IngressServer(const IngressServer&) = delete;
  IngressServer& operator=(const IngressServer&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // The strand the acceptor runs on: serve() and close() belong there.
  boost::asio::any_io_executor executor() { return acceptor_.get_executor(); }
  // Accepts until close(); must be awaited (or spawned) once.
  boost::asio::awaitable<void> serve();
  void close();

 private:
  IngressServer(boost::asio::io_context& loop, boost::asio::ip::tcp::acceptor acceptor,
                std::shared_ptr<const IngressContext> context)
      : loop_(loop), acceptor_(std::move(acceptor)), context_(std::move(context)) {}

  boost::asio::io_context& loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const IngressContext> context_;
};

}  // namespace tevla::relay
