// Internal: how large the datagrams to one peer may be. A peer on this host (its address is one
// of ours, loopback included) is reached over the loopback device, whose MTU (64 KiB) is many
// times a network path's: datagrams that large cut the per-packet work of a bulk transfer many
// times over. Any other route keeps ngtcp2's defaults and its path MTU discovery, since a local
// link's MTU says nothing about the rest of the path.
//
// Threads: plain functions, safe anywhere; each call makes and closes one probe socket.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstddef>

namespace tevla::quic::detail {

// The largest UDP payload the route to `remote` carries without fragmenting, when that route
// stays on this host (never above `limit`); 0 when the peer is elsewhere or the kernel cannot tell.
std::size_t same_host_udp_payload(const sockaddr* remote, socklen_t remote_len, std::size_t limit);

// Raises ngtcp2's datagram size to `payload` (from same_host_udp_payload) when that is larger
// than its default; 0 leaves the settings alone.
void apply_route_udp_payload(ngtcp2_settings& settings, std::size_t payload);

}  // namespace tevla::quic::detail
