/*
 * Checks the Host and Origin header values by plain text comparison, without resolving names or
 * decoding anything. Both checks first refuse values with control characters or non-ASCII bytes,
 * then compare ignoring ASCII case.
 */
#include "client/inspect/request_guards.h"

#include <algorithm>
#include <array>

#include "common/ascii_case.h"

namespace tevla::inspect {

namespace {

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// Drops the port: "localhost:8080" gives "localhost" and "[::1]:8080" gives "[::1]". The bracket
// case comes first because an IPv6 address has colons of its own. Without a closing bracket the
// whole text is returned, which matches no loopback name.
std::string_view host_part(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

bool host_is_loopback(std::optional<std::string_view> host) {
  if (!host || !visible_ascii_or_tab(*host)) return false;
  const std::string_view name = host_part(*host);
  constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};
  return std::any_of(kLoopbackNames.begin(), kLoopbackNames.end(),
                     [&](std::string_view loopback) { return ascii_iequals(name, loopback); });
}

bool origin_matches_host(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  if (!host || !visible_ascii_or_tab(*origin) || !visible_ascii_or_tab(*host)) return false;
  const auto separator = origin->find("://");
  if (separator != 4 || !ascii_iequals(origin->substr(0, 4), "http")) return false;
  std::string_view authority = origin->substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return ascii_iequals(authority, *host);
}

}  // namespace tevla::inspect
