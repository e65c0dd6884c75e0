// Datagram size by route: a peer on this host gets datagrams as large as the loopback device
// carries; a peer elsewhere keeps ngtcp2's defaults.
#include "common/quic/detail/route_datagram_size.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace tevla::quic::detail {
namespace {

std::size_t loopback_mtu() {
  std::ifstream in("/sys/class/net/lo/mtu");
  std::size_t mtu = 0;
  in >> mtu;
  return mtu;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address address_of(const std::string& ip, std::uint16_t port) {
  Address a;
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

bool ipv6_loopback_available() {
  Address a = address_of("::1", 0);
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  bool ok = ::bind(fd, a.get(), a.len) == 0;
  ::close(fd);
  return ok;
}

TEST(RouteDatagramSize, SameHostPeersGetTheRouteMtuOthersNothing) {
  const std::size_t mtu = loopback_mtu();
  ASSERT_GT(mtu, 0u);
  const std::size_t v4_loopback = std::min<std::size_t>(mtu - 28, 65507);
  struct Case {
    const char* ip;
    std::size_t limit;
    std::size_t expected;
    bool needs_ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", 65536, v4_loopback, false},
      {"127.0.0.2", 65536, v4_loopback, false},  // the whole 127/8 is this host's
      {"127.0.0.1", 9000, 9000, false},           // capped by the receive buffers
      {"192.0.2.1", 65536, 0, false},             // documentation range: never one of ours
      {"::1", 65536, mtu - 48, true},
      {"2001:db8::1", 65536, 0, true},
  };
  const bool have_v6 = ipv6_loopback_available();
  for (const auto& c : cases) {
    if (c.needs_ipv6 && !have_v6) continue;
    Address a = address_of(c.ip, 4433);
    EXPECT_EQ(same_host_udp_payload(a.get(), a.len, c.limit), c.expected) << c.ip << " limit " << c.limit;
  }
}

TEST(RouteDatagramSize, AddressesItCannotRouteGetNothing) {
  sockaddr_storage unix_like{};
  unix_like.ss_family = AF_UNIX;
  EXPECT_EQ(same_host_udp_payload(reinterpret_cast<const sockaddr*>(&unix_like), sizeof(unix_like), 65536), 0u);
  EXPECT_EQ(same_host_udp_payload(nullptr, 0, 65536), 0u);
  Address truncated = address_of("127.0.0.1", 4433);
  EXPECT_EQ(same_host_udp_payload(truncated.get(), truncated.len - 1, 65536), 0u);
}

TEST(RouteDatagramSize, OnlyALargerPayloadChangesTheSettings) {
  ngtcp2_settings defaults;
  ngtcp2_settings_default(&defaults);
  struct Case {
    std::size_t payload;
    bool raised;
  };
  const Case cases[] = {{0, false}, {1200, false}, {defaults.max_tx_udp_payload_size, false},
                        {defaults.max_tx_udp_payload_size + 1, true}, {65507, true}};
  for (const auto& c : cases) {
    ngtcp2_settings settings = defaults;
    apply_route_udp_payload(settings, c.payload);
    if (c.raised) {
      EXPECT_EQ(settings.max_tx_udp_payload_size, c.payload);
      EXPECT_NE(settings.no_tx_udp_payload_size_shaping, 0) << c.payload;
      EXPECT_NE(settings.no_pmtud, 0) << c.payload;
    } else {
      EXPECT_EQ(settings.max_tx_udp_payload_size, defaults.max_tx_udp_payload_size) << c.payload;
      EXPECT_EQ(settings.no_tx_udp_payload_size_shaping, defaults.no_tx_udp_payload_size_shaping) << c.payload;
      EXPECT_EQ(settings.no_pmtud, defaults.no_pmtud) << c.payload;
    }
  }
}

}  // namespace
}  // namespace tevla::quic::detail
