/*
 * Makes one non-blocking recvmsg per call and sorts its outcome into bytes, nothing there now, end
 * of input or a failure. The kernel's count of bytes still queued arrives as a control message
 * beside the data, and only on descriptors that enable_read_hint has set up.
 */
#include "common/io/tcp_read.h"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tevla::io {

void enable_read_hint(int descriptor) {
  const int on = 1;
  (void)::setsockopt(descriptor, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

ReadNow read_now(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into) {
  ReadNow result;
  iovec vector{into.data(), into.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int code = errno;
    result.more = false;
    result.error = code == EAGAIN || code == EWOULDBLOCK ? boost::asio::error::would_block
                                                          : boost::system::error_code(code, boost::system::system_category());
    return result;
  }
  // Zero means end of input only because the buffer is not empty: a read into zero bytes would
  // return 0 too.
  if (n == 0) {
    result.more = false;
    result.error = boost::asio::error::eof;
    return result;
  }
  result.bytes = static_cast<std::size_t>(n);
  // If no TCP_CM_INQ message came, more keeps its default of true.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      result.more = left != 0;
    }
  }
  return result;
}

}  // namespace tevla::io
