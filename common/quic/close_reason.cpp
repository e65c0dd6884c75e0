#include "common/quic/close_reason.h"

#include <fmt/format.h>

namespace tevla::quic {

namespace {
std::string with_reason(std::string head, const std::string& reason) {
  if (reason.empty()) return head;
  return head + ": " + reason;
}
}  // namespace

std::string CloseReason::text() const {
  switch (kind) {
    case Kind::Application:
      return with_reason(fmt::format("closed by peer with code {}", code), reason);
    case Kind::Transport:
      return with_reason(fmt::format("{} with transport error 0x{:x}", by_peer ? "closed by peer" : "connection failed", code),
                         reason);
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
