// The inspector's server over real loopback sockets: the guards and security headers on every
// kind of answer, the API's shapes, keep-alive, the end of every connection at shutdown, and many
// clients at once while exchanges are being pushed.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/capture/build_record.h"
#include "client/inspect/page.h"
#include "client/inspect/server.h"
#include "tests/support/inspector_client.h"
#include "tests/support/async_runner.h"
#include "tests/support/scripted_service.h"

namespace tevla::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// This is 44 bytes long and the answer below it 40. The detail test expects these numbers as
// req_bytes and resp_bytes, so changing either text means changing them too.
constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// Each line in headers must bring its own CRLF; the blank line that ends the head is added here.
// Passing an empty string therefore gives a request without any Host header.
std::string request(std::string_view method, std::string_view target, std::string_view headers = "Host: 127.0.0.1\r\n") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

// The parameter what is printed on failure, to tell which case of a table was being checked.
void expect_security_headers(const HttpAnswer& answer, const std::string& what) {
  EXPECT_EQ(answer.header("Content-Security-Policy"), "frame-ancestors 'none'") << what;
  EXPECT_EQ(answer.header("X-Frame-Options"), "DENY") << what;
}

// The table covers successes, guard refusals, routing errors and input that is not HTTP, because
// each may be answered on a different path in the server and the headers must be present on them
// all.
TEST(InspectorServer, EveryAnswerCarriesTheSecurityHeaders) {
  InspectorUnderTest inspector;
  struct Case {
    std::string raw;
    unsigned status;
  };
  const Case cases[] = {
      {request("GET", "/"), 200},
      {request("GET", "/api/requests"), 200},
      {request("GET", "/", "Host: evil.example\r\n"), 403},
      {request("GET", "/nowhere"), 404},
      {request("GET", "/api/requests/12"), 404},
      {request("DELETE", "/api/requests"), 405},
      {request("GET", "/api/requests/twelve"), 400},
      {"GARBAGE\r\n\r\n", 400},
      // Localhost cookies of many apps come along with every request of the page.
      {request("GET", "/api/requests", "Host: 127.0.0.1\r\nCookie: a=" + std::string(48 * 1024, 'x') + "\r\n"), 200},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = inspector.send(c.raw);
    EXPECT_EQ(answer.status, c.status) << c.raw;
    expect_security_headers(answer, c.raw);
  }
  // A 405 must also name the methods that are allowed.
  EXPECT_EQ(inspector.send(request("DELETE", "/api/requests")).header("Allow"), "GET, HEAD");
}

TEST(InspectorServer, HostGuardRefusesAllButLoopbackNames) {
  InspectorUnderTest inspector;
  const std::string refused = R"j({"error":"the inspector answers only to a loopback Host (127.0.0.1, localhost, [::1])"})j";
  struct Case {
    std::string headers;
    unsigned status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:4040\r\n", 200}, {"Host: LOCALHOST\r\n", 200},   {"Host: [::1]:4041\r\n", 200},
      {"Host: localhost\r\n", 200},      {"Host: 127.0.0.2\r\n", 403},   {"Host: localhost.example\r\n", 403},
      {"", 403},                         {"Host: \r\n", 403},            {"Host: local\xc3\xa9host\r\n", 403},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = inspector.send(request("GET", "/api/requests", c.headers));
    EXPECT_EQ(answer.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, refused);
      EXPECT_EQ(answer.header("Content-Type"), "application/json");
    }
    expect_security_headers(answer, c.headers);
  }
}

TEST(InspectorServer, ReplayRefusesCrossOriginRequests) {
  InspectorUnderTest inspector;
  struct Case {
    std::string headers;
    unsigned status;  // 404: the guard let it through to an empty store
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:4040\r\nOrigin: http://127.0.0.1:4040\r\n", 404},
      {"Host: 127.0.0.1:4040\r\n", 404},
      {"Host: 127.0.0.1:4040\r\nOrigin: https://127.0.0.1:4040\r\n", 403},
      {"Host: 127.0.0.1:4040\r\nOrigin: http://localhost:4040\r\n", 403},
      {"Host: 127.0.0.1:4040\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:4040\r\nOrigin: http://evil.example\r\n", 403},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = inspector.send(request("POST", "/api/requests/1/replay", c.headers));
    EXPECT_EQ(answer.status, c.status) << c.headers;
    // The body tells the two outcomes apart: a 403 comes from the guard, a 404 from looking up id
    // 1 in an empty store.
    EXPECT_EQ(answer.body, c.status == 403 ? R"j({"error":"replay refuses a cross-origin request"})j"
                                           : R"j({"error":"no such request"})j")
        << c.headers;
    expect_security_headers(answer, c.headers);
  }
  // The origin is judged before the id is read.
  const std::string foreign = "Host: 127.0.0.1:4040\r\nOrigin: http://evil.example\r\n";
  EXPECT_EQ(inspector.send(request("POST", "/api/requests/abc/replay", foreign)).status, 403u);
  // The same bad id without an Origin passes the guard, and only then is it rejected as malformed.
  EXPECT_EQ(inspector.send(request("POST", "/api/requests/abc/replay")).status, 400u);
}

TEST(InspectorServer, ServesThePageAndTheApi) {
  InspectorUnderTest inspector;
  // Checked before anything is pushed: the version starts at 0 and the list is an empty array, not
  // null.
  EXPECT_EQ(inspector.send(request("GET", "/api/requests")).body, R"j({"version":0,"requests":[]})j");

  const HttpAnswer page = inspector.send(request("GET", "/"));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, inspect::inspector_page());
  // The answer to HEAD announces a length but carries no body, so the client is told not to wait
  // for one. The length must equal that of the body GET returned.
  const HttpAnswer head = inspector.send(request("HEAD", "/"), /*head=*/true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));

  const std::uint64_t first = inspector.push(kGet, kOk);
  // The response is not valid HTTP, so this record has no status to show: the list gives null for
  // it and the outcome "aborted".
  const std::uint64_t second = inspector.push("POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", "garbage");
  const HttpAnswer list = inspector.send(request("GET", "/api/requests"));
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  const auto json = nlohmann::json::parse(list.body);
  EXPECT_EQ(json["version"], 2);
  ASSERT_EQ(json["requests"].size(), 2u);
  // The list runs from newest to oldest, so the second push comes first.
  EXPECT_EQ(json["requests"][0]["id"], second);
  EXPECT_TRUE(json["requests"][0]["status"].is_null());
  EXPECT_EQ(json["requests"][0]["outcome"], "aborted");
  EXPECT_EQ(json["requests"][1]["id"], first);
  EXPECT_EQ(json["requests"][1]["replayable"], true);

  const HttpAnswer detail = inspector.send(request("GET", "/api/requests/" + std::to_string(first)));
  // The time of the record differs from run to run, so it is taken from the answer and put back
  // into the expected text.
  const auto at = nlohmann::json::parse(detail.body)["at"].get<std::string>();
  // Everything but the time is compared as text, which also pins the order of the fields and the
  // compact form. A comparison of parsed JSON would let both change unnoticed.
  EXPECT_EQ(detail.body,
            R"j({"id":1,"at":")j" + at +
                R"j(","method":"GET","path":"/hello","status":200,"local_duration_ms":4,"req_bytes":44,)j"
                R"j("resp_bytes":40,"outcome":"completed","replayable":true,"replay_of":null,"replay_reason":null,)j"
                R"j("version_line":"HTTP/1.1","req_headers":[["Host","app.localhost"]],"req_body":{"kind":"empty"},)j"
                R"j("resp_headers":[["Content-Length","2"]],"resp_body":{"kind":"text","text":"hi","truncated":false,)j"
                R"j("total":2}})j");
}

// The store keeps 50 records. The 51st push drops id 1 and leaves id 2 as the oldest, and both the
// detail and the replay of id 1 then answer as if it had never existed.
TEST(InspectorServer, AnEvictedRecordIsNoLongerFound) {
  InspectorUnderTest inspector;
  for (int i = 0; i < 51; ++i) inspector.push(kGet, kOk);
  const HttpAnswer gone = inspector.send(request("GET", "/api/requests/1"));
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"j({"error":"no such request"})j");
  EXPECT_EQ(inspector.send(request("GET", "/api/requests/2")).status, 200u);
  EXPECT_EQ(inspector.send(request("POST", "/api/requests/1/replay")).status, 404u);
  EXPECT_EQ(nlohmann::json::parse(inspector.send(request("GET", "/api/requests")).body)["requests"].size(), 50u);
}

// Covers two connections at shutdown: one idle after two exchanges, where the 404 did not close
// it, and one still waiting for the answer to its replay.
TEST(InspectorServer, KeepsTheConnectionAliveAndEndsItAtShutdown) {
  InspectorUnderTest inspector;
  HttpConnection connection(inspector.port());
  EXPECT_EQ(connection.exchange(request("GET", "/api/requests")).status, 200u);
  EXPECT_EQ(connection.exchange(request("GET", "/nowhere")).status, 404u);
  // A replay waiting for a service that never answers is dropped too.
  ScriptedService silent({{}, ScriptedService::End::Hold});
  InspectorUnderTest replaying(silent.port());
  replaying.push(kGet, kOk);
  HttpConnection waiting(replaying.port());
  // Sent without reading an answer, since none will come while the service stays silent.
  waiting.send(request("POST", "/api/requests/1/replay"));
  // Polls for up to 5 seconds (500 times 10 ms) until the request has reached the service.
  // Stopping earlier could end the connection before the replay was under way, and the test would
  // then miss the case it is meant to cover.
  for (int i = 0; i < 500 && silent.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.received().size(), 1u);

  inspector.stop();
  replaying.stop();
  EXPECT_TRUE(connection.at_end());
  EXPECT_TRUE(waiting.at_end());
  // Still the one push: the replay that was dropped has stored no record.
  EXPECT_EQ(replaying.store().version(), 1u);
  EXPECT_FALSE(HttpConnection::can_connect(inspector.port()));
}

TEST(InspectorServer, ManyClientsWhileForwardersPush) {
  ScriptedService service({{{std::string(kOk)}}, ScriptedService::End::Hold});
  InspectorUnderTest inspector(service.port());
  // The clients count an empty list as a failure, so one record must exist before the first of
  // them starts.
  inspector.push(kGet, kOk);
  // Lets the forwarders stop early once the clients are done; without that, each ends after 300
  // pushes.
  std::atomic<bool> pushing{true};
  std::vector<std::thread> forwarders;
  for (int t = 0; t < 3; ++t) {
    forwarders.emplace_back([&] {
      for (int i = 0; i < 300 && pushing; ++i) inspector.push(kGet, kOk);
    });
  }
  // The client threads add to this counter, and it is judged once, after all threads have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      // One connection per client carries all its requests, so keep-alive is exercised under load
      // too.
      HttpConnection connection(inspector.port());
      for (int i = 0; i < 60; ++i) {
        const HttpAnswer list = connection.exchange(request("GET", "/api/requests"));
        // Parsing without exceptions matters here: one that escaped the thread function would
        // terminate the whole process. Bad JSON comes back as a discarded value, which is tested
        // before the list is looked at.
        const auto json = nlohmann::json::parse(list.body, nullptr, false);
        if (list.status != 200 || json.is_discarded() || json["requests"].empty()) {
          ++failures;
          continue;
        }
        // At most the store's 50, each once (pushers racing may store ids out of their order).
        std::set<std::uint64_t> ids;
        for (const auto& entry : json["requests"]) ids.insert(entry["id"].get<std::uint64_t>());
        if (ids.size() != json["requests"].size() || ids.size() > 50) ++failures;
        // The last entry is at the old end of the list and so the closest to eviction, which makes
        // the race between listing and fetching likely.
        const std::string id = std::to_string(json["requests"].back()["id"].get<std::uint64_t>());
        const unsigned detail = connection.exchange(request("GET", "/api/requests/" + id)).status;
        if (detail != 200 && detail != 404) ++failures;  // 404: evicted in between
        // One client replays at every tenth round, at most six times in all, so replays run
        // alongside the pushes and reads.
        if (t == 0 && i % 10 == 0) {
          const unsigned replay = connection.exchange(request("POST", "/api/requests/" + id + "/replay")).status;
          if (replay != 201 && replay != 404) ++failures;
        }
      }
    });
  }
  // The clients are joined first, so the pushes can go on for as long as they are reading.
  // Clearing the flag before that would take away the contention.
  for (auto& client : clients) client.join();
  pushing = false;
  for (auto& forwarder : forwarders) forwarder.join();
  EXPECT_EQ(failures.load(), 0);
  // Stopped before the books are compared, so that no request still in progress can change either
  // side. After all the evictions and replays, the charge must again equal what the records hold.
  inspector.stop();
  EXPECT_EQ(inspector.store().budget()->used(), inspector.held_bytes());
}

}  // namespace
}  // namespace tevla::testing
