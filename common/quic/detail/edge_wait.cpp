#include "common/quic/detail/edge_wait.h"

#if TEVLA_EDGE_WAIT
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tevla::quic::detail::edge_wait_detail {

Reactor& reactor_of(Socket& socket) {
  // Looked up every time (a short search under a lock): a context may end and another take its
  // address, so a cached pointer could outlive its reactor.
  return boost::asio::use_service<Reactor>(boost::asio::query(socket.get_executor(), boost::asio::execution::context));
}

}  // namespace tevla::quic::detail::edge_wait_detail
#endif
