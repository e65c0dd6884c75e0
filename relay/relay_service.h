// The whole relay: the QUIC endpoint that tunnel clients connect to, the public HTTP listener
// for visitors, the tunnel registry between them, and the configuration in force.
//
// It runs on one or more event loops (io_contexts, one thread each): every loop has a QUIC server
// and a visitor listener of its own, all bound to the same two ports (SO_REUSEPORT). A tunnel's
// connection and its streams live on the loop that accepted it, even after the client's address
// or port changed and the kernel steers its datagrams to another loop's socket; a visitor accepted on any loop moves to the loop of the tunnel it asks for. The registry
// and the counts are shared by every loop.
//
// start() binds both listeners; run() accepts client connections until shutdown(). reload()
// takes a new configuration: accounts, keys, projects, versions and the ephemeral lifetime apply
// at once (tunnels whose key or project is gone are ended with ServerDisconnect); listen
// addresses, certificate and public domain only at the next start.
// Thread-safe: every member may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/quic/server.h"
#include "relay/config.h"
#include "relay/ingress/ingress_server.h"
#include "relay/live_connections.h"
#include "relay/session.h"
#include "relay/tunnel_registry.h"

namespace tevla::relay {

class RelayService {
 public:
  // `loops`: the executor of each event loop, an io_context's each; the first loop also runs the
  // service's own tasks.
  static Result<std::unique_ptr<RelayService>> start(std::vector<boost::asio::any_io_executor> loops,
                                                     RelayConfig config);
  static Result<std::unique_ptr<RelayService>> start(boost::asio::any_io_executor executor, RelayConfig config) {
    return start(std::vector<boost::asio::any_io_executor>{std::move(executor)}, std::move(config));
  }
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  boost::asio::ip::udp::endpoint quic_endpoint() const;
  boost::asio::ip::tcp::endpoint http_endpoint() const;

  // Accepts tunnel clients and visitors on every loop until shutdown().
  boost::asio::awaitable<void> run();

  // Returns the notes worth telling the operator (settings that wait for a restart).
  std::vector<std::string> reload(RelayConfig config);

  // Stops listening and closes every client connection with application code 3 ("the relay is
  // restarting"), tunnels and connections still in their first exchange alike.
  void shutdown();

 private:
  RelayService(std::vector<boost::asio::any_io_executor> loops, RelayConfig config);
  std::shared_ptr<const RelayConfig> config() const;
  boost::asio::awaitable<void> accept_clients(std::size_t loop);

  std::vector<boost::asio::any_io_executor> loops_;
  mutable std::mutex mutex_;
  std::shared_ptr<const RelayConfig> config_;
  TunnelRegistry registry_;
  std::shared_ptr<LiveConnections> live_ = std::make_shared<LiveConnections>();
  std::vector<std::unique_ptr<quic::Server>> quic_;     // one per loop
  std::vector<std::unique_ptr<IngressServer>> ingress_;  // one per loop
  std::shared_ptr<const SessionContext> sessions_;
};

}  // namespace tevla::relay
