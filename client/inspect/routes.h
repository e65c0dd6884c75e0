// The inspector's route table: which handler a method and request target reach. Paths are
// matched without the query; {id} is an unsigned 64-bit decimal number. A path that matches no
// route is NotFound, a known path with another method is MethodNotAllowed (with the methods it
// takes), and an {id} that does not parse is BadRequest, in that order (a replay route's
// BadRequest says so, as its origin check comes first). HEAD is served like GET.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tevla::inspect {

enum class RouteKind { Page, ListRequests, GetRequest, ReplayRequest, NotFound, MethodNotAllowed, BadRequest };

struct Route {
  constexpr Route(RouteKind route_kind = RouteKind::NotFound, std::uint64_t route_id = 0, std::string_view allowed = {},
                  bool replay_route = false)
      : kind(route_kind), id(route_id), allow(allowed), replay(replay_route) {}

  RouteKind kind;
  std::uint64_t id;        // GetRequest and ReplayRequest
  std::string_view allow;  // MethodNotAllowed: the value of the Allow header
  bool replay;             // BadRequest: the replay route's

  bool operator==(const Route&) const = default;
};

Route match_route(std::string_view method, std::string_view target);

}  // namespace tevla::inspect
