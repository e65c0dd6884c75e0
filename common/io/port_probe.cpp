/*
 * Binds a throwaway socket to the address and closes it at once, returning the first error met or
 * an empty code.
 */
#include "common/io/port_probe.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace tevla::io {

namespace {

template <class Endpoint>
boost::system::error_code probe(const Endpoint& local, int type, bool reuse_address) {
  if (local.port() == 0) return {};
  // Close-on-exec keeps a program started meanwhile by another thread from inheriting the
  // descriptor and, with it, the bound port.
  const int fd = ::socket(local.data()->sa_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  const int on = 1;
  if (reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  // Skipped after a failed setsockopt, so that error is the one returned.
  if (!ec && ::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    // Taken before close, which may overwrite errno.
    ec.assign(errno, boost::system::system_category());
  }
  ::close(fd);
  return ec;
}

}  // namespace

boost::system::error_code port_held_elsewhere(const boost::asio::ip::tcp::endpoint& local) {
  return probe(local, SOCK_STREAM, /*reuse_address=*/true);
}

boost::system::error_code port_held_elsewhere(const boost::asio::ip::udp::endpoint& local) {
  return probe(local, SOCK_DGRAM, /*reuse_address=*/false);
}

}  // namespace tevla::io
