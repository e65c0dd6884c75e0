/*
 * Moves datagrams between a UDP socket and packed buffers, letting the kernel split or join them
 * where it can. A send passes a whole run of equal segments in one call, and falls back to one
 * call per datagram once the kernel refuses that. A read fills up to 16 buffers in one call and
 * cuts each joined buffer back into the original datagrams. Neither direction waits: a full socket
 * gives EAGAIN, an empty one a count of 0.
 */
#include "common/quic/detail/udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace tevla::quic::detail {

namespace {

int send_one(int fd, const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data, std::size_t size,
             std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote);
  msg.msg_namelen = remote ? remote_len : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // The segment size goes along only when there is something to split; a single datagram is sent
  // without control data.
  if (segment < size) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel expects a 16-bit value here, so a segment must fit in 16 bits.
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
  }
  while (true) {
    if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

}  // namespace

void enlarge_socket_buffers(int fd) {
  int size = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

bool probe_gso(int fd) {
  int segment = 1200;
  if (::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)) != 0) return false;
  // The probe set a socket-wide segment size; 0 removes it again, so that only sends carrying
  // their own size are split.
  segment = 0;
  ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment));
  return true;
}

void enable_gro(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));  // an older kernel without it: plain datagrams
}

int send_datagrams(int fd, const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data, std::size_t size,
                   std::size_t segment, bool& gso) {
  if (segment >= size) return send_one(fd, remote, remote_len, data, size, size);
  if (gso) {
    int rv = send_one(fd, remote, remote_len, data, size, segment);
    // Only these errors are taken as a refusal of GSO and lead to the loop below. Others, such as
    // EAGAIN, go back to the caller with `gso` unchanged.
    if (rv != EIO && rv != EINVAL && rv != EOPNOTSUPP) return rv;
    gso = false;
  }
  // 3000 bytes in segments of 1200 go out as 1200, 1200 and 600. The segment must not be 0, or the
  // offset would never advance.
  for (std::size_t off = 0; off < size; off += segment) {
    std::size_t n = segment < size - off ? segment : size - off;
    int rv = send_one(fd, remote, remote_len, data + off, n, n);
    // Datagrams already sent stay sent; the rest count as lost to the sender's recovery.
    if (rv != 0) return off == 0 ? rv : 0;
  }
  return 0;
}

// One allocation of 16 times 64 KiB, 1 MiB in all, reused by every read.
DatagramReader::DatagramReader() : buffers_(kBatch * kMaxDatagram) {}

std::size_t DatagramReader::read(
    int fd, const std::function<void(const std::uint8_t*, std::size_t, const sockaddr*, socklen_t)>& sink) {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  // Set up afresh on each call, because the kernel overwrites the name and control lengths with
  // what it received.
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs[i] = {buffers_.data() + i * kMaxDatagram, kMaxDatagram};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = controls_[i].bytes;
    msgs[i].msg_hdr.msg_controllen = sizeof(controls_[i].bytes);
  }
  int n;
  do {
    // A refused port is an error left by an earlier send; reporting it clears it, so the read is
    // tried again for datagrams that may be waiting.
    n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && (errno == EINTR || errno == ECONNREFUSED));
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* data = buffers_.data() + i * kMaxDatagram;
    const std::size_t size = msgs[i].msg_len;
    // Without a GRO message the buffer is one datagram, and the loop below runs once.
    std::size_t segment = size;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gro = 0;
        std::memcpy(&gro, CMSG_DATA(cm), sizeof(gro));
        if (gro > 0) segment = static_cast<std::size_t>(gro);
      }
    }
    const auto* from = reinterpret_cast<const sockaddr*>(&addrs_[i]);
    for (std::size_t off = 0; off < size; off += segment) {
      // The data and address point into this reader's storage, which the next read overwrites: a
      // sink that needs them longer must copy them. An empty datagram never gets here but still
      // counts in the result.
      sink(data + off, std::min(segment, size - off), from, msgs[i].msg_hdr.msg_namelen);
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace tevla::quic::detail
