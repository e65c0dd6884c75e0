/*
 * Maps a method and a request target to a Route without touching the store. The path is matched
 * first, then the method, then the id, and this order decides which refusal a request with several
 * faults gets: 404 before 405 before 400. The views in a PathMatch point into the target.
 */
#include "client/inspect/routes.h"

#include <charconv>
#include <optional>

namespace tevla::inspect {

namespace {

constexpr std::string_view kPrefix = "/api/requests/";
constexpr std::string_view kReplaySuffix = "/replay";

// After the digit check only overflow can still fail: 18446744073709551616 gives none. Leading
// zeros are accepted, so "007" is 7.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// A route known by its path: what it is, the method it takes and the raw {id} segment.
struct PathMatch {
  RouteKind kind;
  std::string_view method;
  std::string_view id_text;
};

std::optional<PathMatch> match_path(std::string_view path) {
  if (path == "/") return PathMatch{RouteKind::Page, "GET", {}};
  if (path == "/api/requests") return PathMatch{RouteKind::ListRequests, "GET", {}};
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty()) return std::nullopt;
  // A single segment is taken as an id whatever it holds: "/api/requests/replay" matches here with
  // the id text "replay" and is refused later by parse_id.
  if (rest.find('/') == std::string_view::npos) return PathMatch{RouteKind::GetRequest, "GET", rest};
  if (rest.ends_with(kReplaySuffix)) {
    const std::string_view id = rest.substr(0, rest.size() - kReplaySuffix.size());
    // "42/replay" leaves "42". "/replay" leaves an empty id and "1/2/replay" leaves "1/2"; both
    // end as not found.
    if (!id.empty() && id.find('/') == std::string_view::npos) return PathMatch{RouteKind::ReplayRequest, "POST", id};
  }
  return std::nullopt;
}

}  // namespace

Route match_route(std::string_view method, std::string_view target) {
  // Cuts off the query, so "/api/requests?x=1" matches the list; without a '?' find returns npos
  // and the whole target stays.
  const std::string_view path = target.substr(0, target.find('?'));
  const auto match = match_path(path);
  if (!match) return Route{RouteKind::NotFound};
  const bool get_route = match->method == "GET";
  // HEAD is accepted wherever GET is, but the matched route does not show it; the router looks at
  // the request's method again. The comparison is case-sensitive, as HTTP methods are.
  const bool method_ok = method == match->method || (get_route && method == "HEAD");
  if (!method_ok) return Route{RouteKind::MethodNotAllowed, 0, get_route ? "GET, HEAD" : "POST"};
  if (match->kind != RouteKind::GetRequest && match->kind != RouteKind::ReplayRequest) return Route{match->kind};
  const auto id = parse_id(match->id_text);
  // The last field marks a bad id on the replay route, so that the router still applies the origin
  // check before it answers.
  if (!id) return Route{RouteKind::BadRequest, 0, {}, match->kind == RouteKind::ReplayRequest};
  return Route{match->kind, *id};
}

}  // namespace tevla::inspect
