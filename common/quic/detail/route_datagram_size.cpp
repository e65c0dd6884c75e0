/*
 * Measures the route to a peer by asking the kernel through a throwaway UDP socket, then feeds the
 * result into ngtcp2's settings. The probe binds to the peer's own address, connects to it and
 * reads the MTU the kernel holds for that route. Each failed step yields 0, which the settings
 * function treats as no change.
 */
#include "common/quic/detail/route_datagram_size.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tevla::quic::detail {

namespace {

constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
// An IPv4 datagram's total length field is 16 bits.
constexpr std::size_t kMaxIpv4UdpPayload = 65535 - kIpv4Header - kUdpHeader;

class ProbeSocket {
 public:
  explicit ProbeSocket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~ProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::size_t same_host_udp_payload(const sockaddr* remote, socklen_t remote_len, std::size_t limit) {
  if (!remote || (remote->sa_family != AF_INET && remote->sa_family != AF_INET6)) return 0;
  const bool v6 = remote->sa_family == AF_INET6;
  if (remote_len < (v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in))) return 0;
  ProbeSocket probe(remote->sa_family);
  if (probe.fd() < 0) return 0;
  // Binding to an address succeeds only if it is one of this host's: then the route is local.
  sockaddr_storage own{};
  std::memcpy(&own, remote, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  if (v6) {
    // Port 0 lets the kernel pick a free port; the peer already holds its own, so binding to that
    // one could fail for a local address too.
    reinterpret_cast<sockaddr_in6*>(&own)->sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in*>(&own)->sin_port = 0;
  }
  if (::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&own), remote_len) != 0) return 0;
  // Connecting a UDP socket sends nothing; it fixes the route, which the MTU query below needs.
  if (::connect(probe.fd(), remote, remote_len) != 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  const int rv = v6 ? ::getsockopt(probe.fd(), IPPROTO_IPV6, IPV6_MTU, &mtu, &len)
                    : ::getsockopt(probe.fd(), IPPROTO_IP, IP_MTU, &mtu, &len);
  const std::size_t headers = (v6 ? kIpv6Header : kIpv4Header) + kUdpHeader;
  // Checked before the subtraction, which is unsigned and would wrap for an MTU no larger than the
  // headers.
  if (rv != 0 || mtu <= 0 || static_cast<std::size_t>(mtu) <= headers) return 0;
  std::size_t payload = static_cast<std::size_t>(mtu) - headers;
  // With an MTU of 65536, IPv4 leaves 65508 bytes, one more than its length field allows, so 65507
  // is used; IPv6 leaves 65488.
  if (!v6) payload = std::min(payload, kMaxIpv4UdpPayload);
  return std::min(payload, limit);
}

void apply_route_udp_payload(ngtcp2_settings& settings, std::size_t payload) {
  if (payload <= settings.max_tx_udp_payload_size) return;
  settings.max_tx_udp_payload_size = payload;
  // The route's size is known: no need to start at 1200 bytes and probe upwards.
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
}

}  // namespace tevla::quic::detail
