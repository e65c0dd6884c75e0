// The readable texts of how a QUIC connection ended.
#include <gtest/gtest.h>

#include "common/quic/close_reason.h"

namespace tevla::quic {
namespace {

TEST(CloseReasonText, NamesWhoClosedWithWhatCodeAndReason) {
  using Kind = CloseReason::Kind;
  struct Case {
    CloseReason reason;
    std::string text;
  };
  const Case cases[] = {
      {{Kind::Application, 3, "going away", true}, "closed by peer with code 3: going away"},
      {{Kind::Application, 0, "", true}, "closed by peer with code 0"},
      // A TLS alert (0x100 + its number) names the handshake, whose failures the client words.
      {{Kind::Transport, 0x10a, "handshake failure", true},
       "closed by peer with transport error 0x10a (TLS handshake failed: Unexpected message): handshake failure"},
      {{Kind::Transport, 0x178, "", true},
       "closed by peer with transport error 0x178 (TLS handshake failed: No supported application protocol could be "
       "negotiated)"},
      {{Kind::Transport, 0x1, "", false}, "connection failed with transport error 0x1"},
      {{Kind::IdleTimeout, 0, "", false}, "connection timed out (idle)"},
      {{Kind::Reset, 0, "", true}, "connection reset by peer (stateless reset)"},
      {{Kind::Local, 2, "bye", false}, "closed locally with code 2: bye"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason.text(), c.text);
}

}  // namespace
}  // namespace tevla::quic
