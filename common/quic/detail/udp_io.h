// Internal: non-blocking UDP sends and batched receives on a raw socket descriptor, shared by
// the client's own socket and the server endpoint.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tevla::quic::detail {

// Sends `size` bytes as one datagram, or with `segment` < `size` as one GSO batch of
// `segment`-byte datagrams. `remote` may be null on a connected socket. Clears `gso` and sends
// one by one when the kernel refuses GSO. Returns 0, EAGAIN or another errno.
int send_datagrams(int fd, const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data, std::size_t size,
                   std::size_t segment, bool& gso);

// Asks for large kernel buffers (bursts of a fast sender otherwise overflow the default ~200 KiB
// and count as loss); the kernel caps them at net.core.[rw]mem_max.
void enlarge_socket_buffers(int fd);

// Whether the socket may send GSO batches.
bool probe_gso(int fd);

// Lets the kernel hand over a run of equal datagrams from one sender as one buffer (UDP_GRO);
// DatagramReader splits it again. Saves the per-datagram receive work of a bulk transfer.
void enable_gro(int fd);

// Reads up to a batch of waiting datagrams without blocking and hands each to `sink` (the
// datagrams of a GRO buffer one by one). Returns how many buffers were read (0: none waiting or
// an error other than a refused port).
class DatagramReader {
 public:
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kMaxDatagram = 65536;

  DatagramReader();
  std::size_t read(int fd, const std::function<void(const std::uint8_t*, std::size_t, const sockaddr*, socklen_t)>& sink);

 private:
  std::vector<std::uint8_t> buffers_;
  std::array<sockaddr_storage, kBatch> addrs_{};
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kBatch> controls_{};
};

}  // namespace tevla::quic::detail
