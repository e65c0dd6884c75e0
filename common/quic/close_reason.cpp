#include "common/quic/close_reason.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace tevla::quic {

namespace {
std::string with_reason(std::string head, const std::string& reason) {
  if (reason.empty()) return head;
  return head + ": " + reason;
}

// Transport error codes 0x100-0x1ff carry a TLS alert: the handshake was refused, which the
// texts above this layer recognise by the word "handshake".
std::string tls_alert_note(std::uint64_t code) {
  if (code < 0x100 || code > 0x1ff) return {};
  const auto alert = static_cast<gnutls_alert_description_t>(code - 0x100);
  const char* name = gnutls_alert_get_name(alert);
  return name ? fmt::format(" (TLS handshake failed: {})", name) : " (TLS handshake failed)";
}
}  // namespace

std::string CloseReason::text() const {
  switch (kind) {
    case Kind::Application:
      return with_reason(fmt::format("closed by peer with code {}", code), reason);
    case Kind::Transport: {
      const std::string_view who = by_peer ? "closed by peer" : "connection failed";
      return with_reason(fmt::format("{} with transport error 0x{:x}{}", who, code, tls_alert_note(code)), reason);
    }
    case Kind::IdleTimeout:
      return "connection timed out (idle)";
    case Kind::Reset:
      return "connection reset by peer (stateless reset)";
    case Kind::Local:
      break;
  }
  return with_reason(fmt::format("closed locally with code {}", code), reason);
}

}  // namespace tevla::quic
