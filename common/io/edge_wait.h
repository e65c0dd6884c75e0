// `async_wait_readable`: waits until a socket can be read. After a read that emptied the socket
// it waits for the next edge, without the system call of Asio's own wait.
//
// Why: `socket.async_wait(wait_read)` re-arms the descriptor with an epoll_ctl on every call, and
// Asio's reads try the socket first (a recv that fails with EAGAIN): either way one system call
// per wake-up, i.e. per request on a quiet connection. Asio's epoll reactor keeps every socket
// registered edge-triggered and remembers, per descriptor, whether an event came in since its
// last operation was done ("try speculative"). The edge wait is an operation of that reactor that
// is done whenever it is performed and reports itself exhausted: started while an event came in
// since the last such wait (or ever, before the first), it completes at once; otherwise it is
// queued without a system call and completes with the next event.
//
// Contract: `drained` only after a read proved the socket empty: for UDP a recvmmsg batch that
// came back short; for TCP a read that failed with would_block, or whose hint said nothing was
// left (tcp_read.h); or before the first read of a socket, whose registration the reactor counts
// as an event (so that wait completes at once). A short TCP read alone is not enough: an end of
// input merged into the event of the bytes before it raises no edge of its own. With `drained`
// false it is Asio's async_wait.
// One wait per socket at a time, and no other read operation beside it. Closing or cancelling the
// socket, or the handler's cancellation slot, ends it with operation_aborted. Used from the
// socket's strand.
//
// Written against Boost 1.81's epoll reactor (pinned in cmake/Dependencies.cmake): Asio offers no
// public form of this wait. With another backend it is always Asio's async_wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#define TEVLA_EDGE_WAIT 1
#endif

namespace tevla::io {

#if TEVLA_EDGE_WAIT
namespace edge_wait_detail {

namespace ad = boost::asio::detail;
using Reactor = ad::epoll_reactor;

// The socket's implementation (descriptor and reactor data), a protected member of basic_socket.
template <class Socket>
struct SocketAccess : Socket {
  static auto& implementation(Socket& socket) {
    constexpr auto member = &SocketAccess::impl_;
    return (socket.*member).get_implementation();
  }
};

Reactor& reactor_of(const boost::asio::any_io_executor& executor);

// An open socket's descriptor state names its reactor, in a private member. An explicit
// instantiation may name private members, which is the one lawful way to read it.
struct DescriptorReactor {
  using type = Reactor* Reactor::descriptor_state::*;
  friend type member_of(DescriptorReactor);
};
template <typename Tag, typename Tag::type Member>
struct PrivateMember {
  friend typename Tag::type member_of(Tag) { return Member; }
};
template struct PrivateMember<DescriptorReactor, &Reactor::descriptor_state::reactor_>;

// The reactor of an open socket straight from its descriptor state; of a closed one, through
// the executor's context (a search under the service registry's lock).
template <typename Socket>
Reactor& reactor_of(Socket& socket, Reactor::per_descriptor_data data) {
  if (data) return *(data->*member_of(DescriptorReactor{}));
  return reactor_of(socket.get_executor());
}

// Takes the wait out of the reactor's queue when the handler's slot asks.
class Cancellation {
 public:
  Cancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int descriptor_;
};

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
  template <typename Handler, typename Socket>
  void operator()(Handler&& handler, Socket* socket, bool drained) const {
    if (!drained) {
      socket->async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
      return;
    }
    using Decayed = std::decay_t<Handler>;
    Decayed local(std::forward<Handler>(handler));
    auto& impl = SocketAccess<Socket>::implementation(*socket);
    Reactor& reactor = reactor_of(*socket, impl.reactor_data_);
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(local);
    auto slot = boost::asio::get_associated_cancellation_slot(local);
    using Op = EdgeWaitOp<Decayed, typename Socket::executor_type>;
    typename Op::ptr p = {std::addressof(local), Op::ptr::allocate(local), nullptr};
    p.p = new (p.v) Op(local, socket->get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    // Speculative: performed at once only while an event came in since the last wait.
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace edge_wait_detail

template <typename Socket, typename Token>
auto async_wait_readable(Socket& socket, bool drained, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(edge_wait_detail::Initiate{}, token,
                                                                               &socket, drained);
}
#else
template <typename Socket, typename Token>
auto async_wait_readable(Socket& socket, bool, Token&& token) {
  return socket.async_wait(boost::asio::socket_base::wait_read, std::forward<Token>(token));
}
#endif

}  // namespace tevla::io
