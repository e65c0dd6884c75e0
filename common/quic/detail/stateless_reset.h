// Internal: the server side of stateless resets (RFC 9000 section 10.3).
//
// The tokens come from a secret derived from the server's TLS private key, so a server started
// again with the same key can reset the connections of the process before it: a peer that never
// heard that process's CONNECTION_CLOSE learns at its next packet that the connection is gone,
// instead of waiting for its idle timeout.
//
// Threads: token() is const and may be called from any thread; answer() keeps the rate limit's
// state and must be called from one strand at a time.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace tevla::quic::detail {

class StatelessReset {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many resets at once, refilled at kPerSecond: enough to reset every connection
  // of a restarted relay soon, too few to make the server a useful reflector.
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 20;
  // The reset answering a packet is shorter than it, and never longer than this.
  static constexpr std::size_t kMaxSize = 42;

  // Derives the secret (HKDF-SHA256) from the PEM private key in `key_file`.
  static Result<StatelessReset> from_key_file(const std::string& key_file);
  explicit StatelessReset(std::span<const std::uint8_t> secret);

  // The token for connection id `cid` (NGTCP2_STATELESS_RESET_TOKENLEN bytes into `token`).
  void token(const ngtcp2_cid& cid, std::uint8_t* token) const;

  // Writes into `out` the reset answering a short-header packet of `received` bytes sent to the
  // unknown connection id `dcid`; returns its size, 0 when none may be sent: the packet is too
  // small for a shorter reset to still be one, or the rate limit is spent.
  std::size_t answer(const ngtcp2_cid& dcid, std::size_t received, std::span<std::uint8_t, kMaxSize> out,
                     Clock::time_point now = Clock::now());

 private:
  std::array<std::uint8_t, 32> secret_{};
  double allowance_ = kBurst;
  Clock::time_point refilled_{};
};

}  // namespace tevla::quic::detail
