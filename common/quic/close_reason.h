// How a QUIC connection ended, as the peer gave it or as this side decided.
#pragma once

#include <cstdint>
#include <string>

namespace tevla::quic {

struct CloseReason {
  enum class Kind {
    Application,  // the peer closed with an application error code and reason
    Transport,    // a transport error: sent by the peer, or found here (TLS, protocol)
    IdleTimeout,  // no packets for the idle timeout
    Reset,        // the peer answered with a stateless reset: it no longer knows the connection
    Local,        // this side called close()
  };

  Kind kind = Kind::Local;
  std::uint64_t code = 0;  // application or transport error code
  std::string reason;      // the peer's reason text, or ours for Local and local errors
  bool by_peer = false;    // Application/Transport: the peer sent it

  // A readable line: "closed by peer: code 0: bye", "timed out (idle)", "closed locally: ...",
  // "transport error 0x10a: ...", "connection reset by peer (stateless reset)".
  std::string text() const;
};

}  // namespace tevla::quic
