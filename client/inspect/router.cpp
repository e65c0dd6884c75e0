/*
 * Takes a parsed request through the Host check, the route table and the chosen handler, and
 * finishes the answer in one place. route picks the answer; inspector_router then adds the
 * security headers and drops the body for HEAD, so handlers deal with neither. Handlers read the
 * store through the shared state, and only replay waits on the network.
 */
#include "client/inspect/router.h"

#include <boost/beast/http/field.hpp>

#include <optional>
#include <string_view>

#include "client/inspect/api_json.h"
#include "client/inspect/page.h"
#include "client/inspect/replay.h"
#include "client/inspect/request_guards.h"
#include "client/inspect/routes.h"
#include "client/inspect/security_headers.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tevla::inspect {

namespace http = boost::beast::http;

namespace {

// Returns a view into the request, valid only as long as the request is. None means the header is
// absent, which the guards treat differently from an empty value: a missing Origin passes, an
// empty one does not.
std::optional<std::string_view> header(const InspectorRequest& request, http::field name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

InspectorAnswer page_answer() {
  InspectorAnswer answer{http::status::ok, 11};
  answer.set(http::field::content_type, "text/html; charset=utf-8");
  answer.body() = std::string(inspector_page());
  answer.prepare_payload();
  return answer;
}

InspectorAnswer list_requests(const InspectorState& state) {
  // The version first: a push landing in between shows up now and redraws once more next poll.
  const std::uint64_t version = state.store->version();
  const std::vector<RecordSummary> summaries = state.store->snapshot();
  return json_answer(http::status::ok, write_api_list(version, summaries));
}

// Works on its own copy of the record, so the record may leave the store while the JSON is being
// written.
InspectorAnswer get_request(const InspectorState& state, std::uint64_t id) {
  const std::optional<CaptureRecord> record = state.store->find(id);
  if (!record) return error_answer(http::status::not_found, kNoSuchRequest);
  return json_answer(http::status::ok, write_api_detail(*record));
}

boost::asio::awaitable<InspectorAnswer> route(const InspectorState& state, const InspectorRequest& request) {
  // Runs before the route is matched, so a foreign Host gets the same 403 for every path, known or
  // not.
  if (!host_is_loopback(header(request, http::field::host))) {
    co_return error_answer(http::status::forbidden, kNotLoopbackHost);
  }
  const std::string_view method(request.method_string().data(), request.method_string().size());
  const std::string_view target(request.target().data(), request.target().size());
  const Route matched = match_route(method, target);
  switch (matched.kind) {
    case RouteKind::Page: co_return page_answer();
    case RouteKind::ListRequests: co_return list_requests(state);
    case RouteKind::GetRequest: co_return get_request(state, matched.id);
    case RouteKind::ReplayRequest:
      // Must stay ahead of replay_request, which sends the request to the local service: a refusal
      // after that would come too late.
      if (!origin_matches_host(header(request, http::field::origin), header(request, http::field::host))) {
        co_return error_answer(http::status::forbidden, kCrossOriginReplay);
      }
      co_return co_await replay_request(state, matched.id);
    case RouteKind::MethodNotAllowed: {
      InspectorAnswer answer = plain_answer(http::status::method_not_allowed);
      // match_route fills `allow` for this kind only; it lists the methods that the matched path
      // takes.
      answer.set(http::field::allow, matched.allow);
      co_return answer;
    }
    case RouteKind::BadRequest:
      // The replay route's origin check wraps its whole handler, reading the id included.
      if (matched.replay &&
          !origin_matches_host(header(request, http::field::origin), header(request, http::field::host))) {
        co_return error_answer(http::status::forbidden, kCrossOriginReplay);
      }
      co_return plain_answer(http::status::bad_request);
    case RouteKind::NotFound: break;
  }
  // Reached through the NotFound case, and it gives the coroutine an answer on every path out of
  // the switch.
  co_return plain_answer(http::status::not_found);
}

}  // namespace

boost::asio::awaitable<InspectorAnswer> inspector_router(const InspectorState& state, const InspectorRequest& request) {
  InspectorAnswer answer = co_await route(state, request);
  // Applied to whatever route returned, so a new route or refusal gets the headers without code of
  // its own.
  security_headers(answer);
  if (request.method() == http::verb::head) {
    // The head of the GET answer, Content-Length included, without its body.
    answer.body().clear();
  }
  co_return answer;
}

}  // namespace tevla::inspect
