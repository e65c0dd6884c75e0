#include "common/io/edge_wait.h"

#if TEVLA_EDGE_WAIT
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tevla::io::edge_wait_detail {

Reactor& reactor_of(const boost::asio::any_io_executor& executor) {
  // Looked up every time (a short search under a lock): a context may end and another take its
  // address, so a cached pointer could outlive its reactor.
  return boost::asio::use_service<Reactor>(boost::asio::query(executor, boost::asio::execution::context));
}

}  // namespace tevla::io::edge_wait_detail
#endif
