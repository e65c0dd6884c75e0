// Seeded generator of relay control messages for round-trip and robustness tests: every variant in
// turn, optional fields present or absent at random, texts mixing ASCII, quotes, backslashes,
// control characters, DEL and one- to four-byte UTF-8.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "common/json/utf8.h"
#include "common/protocol/message.h"

namespace tevla::protocol::testing {

// The seed fixes the whole sequence for a given standard library, because every choice draws from
// the one engine. Adding, removing or reordering a draw changes all later messages for the same
// seed.
class MessageGenerator {
 public:
  explicit MessageGenerator(std::uint32_t seed) : rng_(seed) {}

  Message next() {
    // Twelve calls in a row yield each variant once, with RequestLog as remainder 11. A new
    // variant needs its own case and a larger divisor.
    switch (counter_++ % 12) {
      case 0: return authenticate();
      case 1: return auth_success();
      case 2: return ListProjects{text()};
      case 3: {
        Projects p;
        for (int i = pick(0, 3); i > 0; --i) p.projects.push_back({text(), text()});
        // Drawn independently of the list, so the default project usually names none of the listed
        // ones.
        p.default_project = text();
        return p;
      }
      case 4: return AuthError{text(), coin()};
      case 5: return NewConnection{text()};
      case 6: return AcceptConnection{text()};
      case 7: return CloseConnection{text()};
      case 8: return Disconnect{text()};
      case 9: return DisconnectAck{};
      case 10: return ServerDisconnect{text()};
      default:
        return RequestLog{text(), text(), number<std::uint16_t>(), number<std::uint64_t>()};
    }
  }

  std::string text() {
    static const char* const kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b",
                                          "\f", "\x01", "\x1f", "\x7f", "é", "€", "😀", "u", "{", "]"};
    std::string out;
    // Zero rounds are possible, so a text can be empty. About one piece in six is a random code
    // point; the others come from the table, where a backslash may land before a "u" and look like
    // an escape.
    for (int n = pick(0, 12); n > 0; --n) {
      if (pick(0, 5) == 0) {
        append_code_point(out);
      } else {
        out += kPieces[pick(0, static_cast<int>(std::size(kPieces)) - 1)];
      }
    }
    return out;
  }

 private:
  Authenticate authenticate() {
    Authenticate a;
    a.api_key = text();
    a.target_port = number<std::uint16_t>();
    // Case 0 leaves the intent as Authenticate initializes it.
    switch (pick(0, 4)) {
      case 0: break;
      case 1: a.subdomain_intent = SubdomainIntent::assign(); break;
      case 2: a.subdomain_intent = SubdomainIntent::claim(text()); break;
      case 3: a.subdomain_intent = SubdomainIntent::prefer(text()); break;
      default: a.subdomain_intent = SubdomainIntent::resume(text()); break;
    }
    if (coin()) a.subdomain = text();
    for (int i = pick(0, 2); i > 0; --i) a.custom_headers.push_back({text(), text()});
    for (int i = pick(0, 2); i > 0; --i) a.allowed_ips.push_back(text());
    a.client_version = maybe_text();
    a.kind = coin() ? TunnelKind::Http : TunnelKind::Ai;
    if (coin()) a.ai = AiConfig{text()};
    if (coin()) a.basic_auth = BasicAuthCreds{text(), text()};
    a.capabilities = number<std::uint32_t>();
    a.project = maybe_text();
    return a;
  }

  AuthSuccess auth_success() {
    AuthSuccess s;
    s.subdomain = text();
    s.tunnel_id = text();
    s.public_url = text();
    s.ephemeral = coin();
    s.notice = maybe_text();
    if (coin()) {
      ClientUpdate u;
      u.latest = text();
      // The bounds of this and the other enum casts are inclusive and repeat the enumerator values
      // by hand; an enumerator added above a bound would never be generated.
      u.status = static_cast<UpdateStatus>(pick(0, 3));
      u.notes_url = maybe_text();
      if (coin()) u.security = static_cast<Severity>(pick(0, 3));
      u.auto_apply = static_cast<AutoApply>(pick(0, 1));
      s.client_update = u;
    }
    for (int i = pick(0, 3); i > 0; --i) {
      s.notices.push_back({static_cast<NoticeKind>(pick(0, 5)), static_cast<NoticeSeverity>(pick(0, 2)), text()});
    }
    s.project = maybe_text();
    return s;
  }

  // A present but empty text is possible too, which a round trip must keep apart from an absent
  // one.
  std::optional<std::string> maybe_text() {
    if (coin()) return std::nullopt;
    return text();
  }

  void append_code_point(std::string& out) {
    std::uint32_t cp;
    do {
      // A quarter of the draws stay in the two-byte range, which the wide range would hardly ever
      // hit. Surrogates, D800 to DFFF, are drawn again because they have no valid UTF-8 form.
      cp = static_cast<std::uint32_t>(pick(0, 3) == 0 ? pick(0x80, 0x7FF) : pick(0x20, 0x10FFFF));
    } while (cp >= 0xD800 && cp <= 0xDFFF);
    json::append_utf8(out, cp);
  }

  // Edge values (0 and the maximum) as often as random ones.
  template <class U>
  U number() {
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return std::numeric_limits<U>::max();
      default: return std::uniform_int_distribution<U>()(rng_);
    }
  }

  bool coin() { return pick(0, 1) == 1; }
  // Both ends are inclusive, so an index into a table needs its size minus one, and lo must not
  // exceed hi.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937 rng_;
  std::uint64_t counter_ = 0;
};

}  // namespace tevla::protocol::testing
