// `async_wait_datagrams`: waits until a UDP socket that its reader drained has datagrams again,
// without the system call of Asio's own wait.
//
// Why: `socket.async_wait(wait_read)` re-arms the descriptor with an epoll_ctl on every call: one
// system call per wake-up of a receive loop, i.e. per request on a quiet connection. Asio's epoll
// reactor keeps every socket registered edge-triggered and remembers, per descriptor, whether an
// event came in since its last operation was done ("try speculative"). This wait is an operation
// of that reactor that is done whenever it is performed and reports itself exhausted: started
// while an event came in since the last such wait (or ever, before the first), it completes at
// once; otherwise it is queued without a system call and completes with the next event.
//
// Contract: `drained` only after the socket was read until it had nothing left (a recvmmsg batch
// that came back short): datagrams that arrived before are taken by that read, later ones raise a
// new edge. With `drained` false (a loop that stopped reading early, or has not read yet) it is
// Asio's async_wait. Not for stream sockets: there an end of input merged into the event of the
// bytes before it would raise no new edge. One wait per socket at a time; closing or cancelling
// the socket ends it with operation_aborted. Used from the socket's strand.
//
// Written against Boost 1.81's epoll reactor (pinned in cmake/Dependencies.cmake): Asio offers no
// public form of this wait. With another backend it is Asio's async_wait.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#define TEVLA_EDGE_WAIT 1
#endif

namespace tevla::quic::detail {

#if TEVLA_EDGE_WAIT
namespace edge_wait_detail {

namespace ad = boost::asio::detail;
using Reactor = ad::epoll_reactor;
using Socket = boost::asio::ip::udp::socket;

// The socket's implementation (descriptor and reactor data), a protected member of basic_socket.
struct SocketAccess : Socket {
  static auto& implementation(Socket& socket) {
    constexpr auto member = &SocketAccess::impl_;
    return (socket.*member).get_implementation();
  }
};

Reactor& reactor_of(Socket& socket);

template <typename Handler, typename IoExecutor>
class EdgeWaitOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(EdgeWaitOp);

  EdgeWaitOp(Handler& handler, const IoExecutor& io_ex)
      : ad::reactor_op(boost::system::error_code(), &EdgeWaitOp::do_perform, &EdgeWaitOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(ad::reactor_op*) { return done_and_exhausted; }

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<EdgeWaitOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    ad::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    ad::binder1<Handler, boost::system::error_code> bound(op->handler_, op->ec_);
    p.h = std::addressof(bound.handler_);
    p.reset();  // the operation's memory is free before the handler runs, as in Asio's own operations
    if (owner) {
      ad::fenced_block fence(ad::fenced_block::half);
      work.complete(bound, bound.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct Initiate {
  template <typename Handler>
  void operator()(Handler&& handler, Socket* socket, bool drained) const {
    if (!drained) {
      socket->async_wait(Socket::wait_read, std::forward<Handler>(handler));
      return;
    }
    using Decayed = std::decay_t<Handler>;
    Decayed local(std::forward<Handler>(handler));
    auto& impl = SocketAccess::implementation(*socket);
    Reactor& reactor = reactor_of(*socket);
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(local);
    using Op = EdgeWaitOp<Decayed, Socket::executor_type>;
    typename Op::ptr p = {std::addressof(local), Op::ptr::allocate(local), nullptr};
    p.p = new (p.v) Op(local, socket->get_executor());
    // Speculative: performed at once only while an event came in since the last wait.
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace edge_wait_detail

template <typename Token>
auto async_wait_datagrams(boost::asio::ip::udp::socket& socket, bool drained, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(edge_wait_detail::Initiate{}, token,
                                                                               &socket, drained);
}
#else
template <typename Token>
auto async_wait_datagrams(boost::asio::ip::udp::socket& socket, bool, Token&& token) {
  return socket.async_wait(boost::asio::ip::udp::socket::wait_read, std::forward<Token>(token));
}
#endif


}  // namespace tevla::quic::detail
