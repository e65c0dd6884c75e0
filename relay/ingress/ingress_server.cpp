#include "relay/ingress/ingress_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "common/io/port_probe.h"
#include "common/io/tcp_read.h"
#include "common/log.h"
#include "relay/ingress/accept_backoff.h"

namespace tevla::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Error listen_error(const boost::system::error_code& ec, const tcp::endpoint& local) {
  return Error::from_error_code(ec).context(
      fmt::format("Cannot listen for HTTP on {}:{}", local.address().to_string(), local.port()));
}

}  // namespace

Result<std::unique_ptr<IngressServer>> IngressServer::bind(asio::io_context& loop, const tcp::endpoint& local,
                                                           std::shared_ptr<const IngressContext> context,
                                                           bool reuse_port) {
  tcp::acceptor acceptor(asio::make_strand(loop));
  boost::system::error_code ec;
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && reuse_port) {
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  }
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error(ec, local);
  // Accepted sockets inherit both from the listener, which saves two system calls per visitor
  // connection. Answers go out as they come (Nagle would hold each small write back until the
  // previous one is acknowledged), and reads learn whether anything is left (tcp_read.h).
  boost::system::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  io::enable_read_hint(acceptor.native_handle());
  return std::unique_ptr<IngressServer>(new IngressServer(loop, std::move(acceptor), std::move(context)));
}

Result<std::vector<std::unique_ptr<IngressServer>>> IngressServer::bind_group(
    const std::vector<asio::any_io_executor>& loops, tcp::endpoint local, std::shared_ptr<const IngressContext> context) {
  const bool shared = loops.size() > 1;
  // The group would admit another process's listener on the same port.
  if (const auto held = shared ? io::port_held_elsewhere(local) : boost::system::error_code{}) {
    return listen_error(held, local);
  }
  std::vector<std::unique_ptr<IngressServer>> servers;
  for (const auto& loop : loops) {
    auto& io = static_cast<asio::io_context&>(asio::query(loop, asio::execution::context));
    TEVLA_TRY(auto server, bind(io, local, context, shared));
    local = server->local_endpoint();  // port 0 asks once: the others share the port given
    servers.push_back(std::move(server));
  }
  return servers;
}

tcp::endpoint IngressServer::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> IngressServer::serve() {
  AcceptBackoff backoff;
  for (;;) {
    // A strand of the loop itself (not of the acceptor's strand): small, and nothing in between.
    tcp::endpoint visitor;  // filled by the accept itself: no getpeername afterwards
    auto [ec, socket] =
        co_await acceptor_.async_accept(asio::make_strand(loop_), visitor, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or memory): the waiting connection stays in the backlog and
      // accepting again at once would fail the same way, so wait, longer each time in a row.
      const auto pause_for = backoff.after_failure(ec);
      if (pause_for.count() == 0) continue;  // that one connection is gone; the next may be fine
      log::debug("tevla_relay::ingress", "accept failed: {}; retrying in {} ms", ec.message(), pause_for.count());
      asio::steady_timer pause(acceptor_.get_executor(), pause_for);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.after_success();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_visitor(std::move(socket), visitor.address(), context_), asio::detached);
  }
}

void IngressServer::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace tevla::relay
