// Settings of the QUIC layer: transport limits shared by both sides, and the client's and the
// server's configuration records. Plain values: copy them freely; a connection keeps its own copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tevla::quic {

// Limits and timers of one connection. The stream counts and windows are what this side grants
// its peer; credit is given back only as the application reads bytes (back-pressure).
struct TransportSettings {
  // Streams the peer may have open towards us at once (initial_max_streams_bidi / _uni);
  // raised again by one each time a peer-opened stream ends.
  std::uint64_t max_bidi_streams = 100;
  std::uint64_t max_uni_streams = 100;
  // Closes the connection after this long without packets (max_idle_timeout); zero: none.
  std::chrono::milliseconds idle_timeout{30'000};
  // Sends a keep-alive packet after this long quiet; zero: off.
  std::chrono::milliseconds keep_alive_interval{0};
  // Bytes the peer may send on one stream / on the connection ahead of what we read.
  std::uint64_t stream_receive_window = 4 * 1024 * 1024;
  std::uint64_t connection_receive_window = 16 * 1024 * 1024;
  // Bytes one stream buffers for sending (written but not yet acknowledged); a write waits
  // while the buffer is full.
  std::size_t stream_send_buffer = 4 * 1024 * 1024;
  // The same for all streams of the connection together.
  std::size_t connection_send_buffer = 16 * 1024 * 1024;
  // Gives up a handshake that has not completed in this time; zero: only the idle timeout.
  std::chrono::milliseconds handshake_timeout{10'000};
  // When the peer's address is one of this host's: datagrams as large as the route carries
  // (loopback: 64 KiB) instead of ngtcp2's network sizes. Off: the network sizes everywhere.
  bool route_sized_datagrams = true;
  // Test hook: share of datagrams (0.0 to 1.0) dropped on send and on receive (simulated loss).
  double simulated_loss = 0.0;
};

// Looks at the peer's end-entity certificate (DER bytes). An error refuses the handshake; its
// message becomes the connection's failure text. Runs on the connection's strand during the
// handshake; must not block.
using CertificateVerifier = std::function<Status(std::span<const std::uint8_t> leaf_der)>;

struct ClientConfig {
  // Offered in this order; the handshake fails unless the server picks one of them.
  std::vector<std::string> alpn;
  std::string server_name;
  // Required: there is no verification against trusted roots in this layer. The TLS layer
  // still checks the handshake signature with the certificate's key.
  CertificateVerifier verify_certificate;
  TransportSettings transport;
};

struct ServerConfig {
  std::string certificate_file;  // PEM, leaf first
  std::string key_file;          // PEM
  std::vector<std::string> alpn{"h3"};
  TransportSettings transport;
  // Binds with SO_REUSEPORT, so that several servers share one port; Server::bind_group sets it
  // for a group of more than one, whose servers also route each other's connection ids.
  bool reuse_port = false;
};

}  // namespace tevla::quic
