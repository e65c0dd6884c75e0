/*
 * Checks how the inspector maps a method and a target to a Route. match_route is called with plain
 * text and the whole Route is compared, so the id, the allowed methods and the flag of a failed
 * match are covered along with the kind.
 */
#include "client/inspect/routes.h"

#include <gtest/gtest.h>

namespace tevla::inspect {
namespace {

// The order shows where two things are wrong at once. GET on /api/requests/x/replay answers with
// the method error, and the bad id is noticed only once the method is POST.
TEST(InspectorRoutes, MatchesPathThenMethodThenId) {
  struct Case {
    const char* method;
    const char* target;
    Route route;
  };
  // The query is cut off before matching. An id is digits only: 007 is 7 and 18446744073709551615
  // still fits, but one more is a bad request. An empty id or an extra segment matches no path and
  // gives NotFound. Methods are case-sensitive, so "get" is refused.
  const Case cases[] = {
      {"GET", "/", {RouteKind::Page}},
      {"HEAD", "/", {RouteKind::Page}},
      {"GET", "/?x=1", {RouteKind::Page}},
      {"GET", "/api/requests", {RouteKind::ListRequests}},
      {"GET", "/api/requests?since=3", {RouteKind::ListRequests}},
      {"GET", "/api/requests/7", {RouteKind::GetRequest, 7}},
      {"GET", "/api/requests/18446744073709551615", {RouteKind::GetRequest, 18446744073709551615ull}},
      {"GET", "/api/requests/007", {RouteKind::GetRequest, 7}},
      {"POST", "/api/requests/7/replay", {RouteKind::ReplayRequest, 7}},
      {"GET", "/api/requests/18446744073709551616", {RouteKind::BadRequest}},
      {"GET", "/api/requests/abc", {RouteKind::BadRequest}},
      {"GET", "/api/requests/-1", {RouteKind::BadRequest}},
      {"GET", "/api/requests/+1", {RouteKind::BadRequest}},
      {"POST", "/api/requests/x/replay", {RouteKind::BadRequest, 0, {}, true}},
      {"POST", "/", {RouteKind::MethodNotAllowed, 0, "GET, HEAD"}},
      {"DELETE", "/api/requests/7", {RouteKind::MethodNotAllowed, 0, "GET, HEAD"}},
      {"GET", "/api/requests/7/replay", {RouteKind::MethodNotAllowed, 0, "POST"}},
      {"GET", "/api/requests/x/replay", {RouteKind::MethodNotAllowed, 0, "POST"}},
      {"get", "/", {RouteKind::MethodNotAllowed, 0, "GET, HEAD"}},
      {"GET", "/api/requests/", {RouteKind::NotFound}},
      {"GET", "/api/requests/7/", {RouteKind::NotFound}},
      {"POST", "/api/requests//replay", {RouteKind::NotFound}},
      {"POST", "/api/requests/1/2/replay", {RouteKind::NotFound}},
      {"GET", "/index.html", {RouteKind::NotFound}},
      {"GET", "/api/request", {RouteKind::NotFound}},
      {"GET", "", {RouteKind::NotFound}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_route(c.method, c.target), c.route) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace tevla::inspect
