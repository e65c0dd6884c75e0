// The inspector's two request checks, as pure functions over header values (borrowed; no state,
// thread-safe). The inspector listens on loopback only, but a web page on any site can make the
// user's browser talk to it: a DNS-rebinding page reaches it under a foreign host name (refused by
// the Host check), and a cross-site form or script can POST to it (refused by the Origin check on
// the one route that has an effect).
#pragma once

#include <optional>
#include <string_view>

namespace tevla::inspect {

inline constexpr std::string_view kNotLoopbackHost =
    "the inspector answers only to a loopback Host (127.0.0.1, localhost, [::1])";
inline constexpr std::string_view kCrossOriginReplay = "replay refuses a cross-origin request";

// The Host value (none when the header is missing) names 127.0.0.1, localhost or [::1], with any
// port, in any ASCII case, and holds only visible ASCII or tabs.
bool host_is_loopback(std::optional<std::string_view> host);

// A request without Origin passes; otherwise the origin must be "http://" followed by an authority
// equal to the Host value ignoring ASCII case (so https, "null" and other schemes are refused).
bool origin_matches_host(std::optional<std::string_view> origin, std::optional<std::string_view> host);

}  // namespace tevla::inspect
