// Replay against a real local service on loopback: how the answer's framing ends the reading
// (whether or not the service closes), the cap, a service that is down or fails mid-answer, the
// refusals, and the budget's books after each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "tests/support/inspector_client.h"
#include "tests/support/scripted_service.h"

namespace tevla::testing {
namespace {

using namespace std::chrono_literals;
using End = ScriptedService::End;

// It has no body, so the whole request is its head. Tests compare it byte for byte with what the
// service receives, so the query and the header order count.
constexpr std::string_view kGet = "GET /again?x=1 HTTP/1.1\r\nHost: app.localhost\r\nAccept: */*\r\n\r\n";
// Content-Length matches the two-byte body, so the answer is complete without the service closing
// the connection.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// Host is a loopback name and there is no Origin header, so the request passes the inspector's
// guards and the answer depends on the record alone.
std::string replay(std::uint64_t id) {
  return "POST /api/requests/" + std::to_string(id) + "/replay HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string detail(std::uint64_t id) {
  return "GET /api/requests/" + std::to_string(id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

nlohmann::json json_of(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body); }

// Each case scripts one answer from the service, replays a pushed request against it and reads the
// new record back through the API. In the cases that end in End::Hold the service does not close,
// so the replay has to see the end of the answer from its framing or from the cap.
TEST(InspectorReplay, ReadsUntilTheAnswerIsComplete) {
  // The body of 200,000 bytes is larger than the 131,072 bytes checked below, so this answer has
  // to be cut.
  const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
  const std::string big(200'000, 'x');
  struct Case {
    const char* name;
    std::string_view request;
    ScriptedService::Script script;
    unsigned status;   // of the new record
    // The expected JSON of the captured body. Null marks the over-the-cap case, whose text is
    // checked by size instead. For the chunked case the total is 4, the decoded "wiki" without its
    // chunk framing.
    nlohmann::json resp_body;
  };
  const Case cases[] = {
      {"content-length, kept open", kGet, {{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, End::Hold}, 200,
       {{"kind", "text"}, {"text", "hello"}, {"truncated", false}, {"total", 5}}},
      {"content-length in pieces", kGet,
       {{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", 50ms}, {"llo"}}, End::Hold}, 200,
       {{"kind", "text"}, {"text", "hello"}, {"truncated", false}, {"total", 5}}},
      {"chunked, kept open", kGet,
       {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n", 50ms}, {"0\r\n\r\n"}}, End::Hold},
       200, {{"kind", "text"}, {"text", "wiki"}, {"truncated", false}, {"total", 4}}},
      {"head", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n",
       {{{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"}}, End::Hold}, 200, {{"kind", "empty"}}},
      {"204", kGet, {{{"HTTP/1.1 204 No Content\r\n\r\n"}}, End::Hold}, 204, {{"kind", "empty"}}},
      {"304", kGet, {{{"HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n"}}, End::Hold}, 304, {{"kind", "empty"}}},
      {"interim 100 stops the reading", kGet,
       {{{"HTTP/1.1 100 Continue\r\n\r\n"}, {std::string(kOk), 0ms, true}}, End::Close}, 100, {{"kind", "empty"}}},
      {"no framing, until close", kGet, {{{"HTTP/1.1 200 OK\r\n\r\nuntil the end"}}, End::Close}, 200,
       {{"kind", "text"}, {"text", "until the end"}, {"truncated", false}, {"total", 13}}},
      {"over the cap, kept open", kGet,
       {{{big_head + big}}, End::Hold}, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service(c.script);
    InspectorUnderTest inspector(service.port());
    const std::uint64_t original = inspector.push(c.request, kOk);
    // A second record makes the original no longer the newest, so the check on the id shows that a
    // replay is numbered after the latest record and not merely after the one it replays.
    const std::uint64_t later = inspector.push(kGet, kOk);
    // Taken after both pushes, so the replay must account for exactly one further step of the
    // version.
    const std::uint64_t version = inspector.store().version();

    const HttpAnswer answer = inspector.send(replay(original));
    ASSERT_EQ(answer.status, 201u) << answer.body;
    const std::uint64_t id = json_of(answer)["id"];
    // Compared as text, which pins the answer to this single field and its compact form; parsing
    // alone would accept more.
    EXPECT_EQ(answer.body, R"j({"id":)j" + std::to_string(id) + "}");
    EXPECT_GT(id, later);
    EXPECT_EQ(inspector.store().version(), version + 1);
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0], c.request);  // sent byte for byte

    const auto record = json_of(inspector.send(detail(id)));
    EXPECT_EQ(record["replay_of"], original);
    EXPECT_EQ(record["status"], c.status);
    EXPECT_EQ(record["outcome"], "completed");
    EXPECT_EQ(record["req_bytes"], c.request.size());
    // The cap covers head and body together. The head here is 43 bytes long, so 131,072 - 43 =
    // 131,029 bytes of body text remain. The total gets a lower bound, not an exact value.
    if (c.resp_body.is_null()) {
      EXPECT_EQ(record["resp_body"]["kind"], "text");
      EXPECT_EQ(record["resp_body"]["truncated"], true);
      EXPECT_EQ(record["resp_body"]["text"].get<std::string>().size(), 131'072u - big_head.size());
      EXPECT_GE(record["resp_body"]["total"].get<std::uint64_t>(), 131'072u);
    } else {
      EXPECT_EQ(record["resp_body"], c.resp_body);
    }
    // The records' held bytes must explain the whole charge. A reservation that the replay took
    // for reading and did not give back would show up here as a difference.
    EXPECT_EQ(inspector.store().budget()->used(), inspector.held_bytes());
  }
}

// replay_of names the direct parent, not the root of the chain: with ids 1, 2 and 3, record 3
// names 2 and record 2 names 1. The service must receive the same bytes both times, so replaying a
// replay loses nothing of the request.
TEST(InspectorReplay, AReplayOfAReplayNamesTheRecordItReplayed) {
  ScriptedService service({{{std::string(kOk)}}, End::Hold});
  InspectorUnderTest inspector(service.port());
  const std::uint64_t first = inspector.push(kGet, kOk);
  const std::uint64_t second = json_of(inspector.send(replay(first)))["id"];
  const std::uint64_t third = json_of(inspector.send(replay(second)))["id"];
  EXPECT_EQ(json_of(inspector.send(detail(third)))["replay_of"], second);
  EXPECT_EQ(json_of(inspector.send(detail(second)))["replay_of"], first);
  EXPECT_EQ(service.received(), std::vector<std::string>(2, std::string(kGet)));
}

TEST(InspectorReplay, FailuresStoreNothingAndGiveTheBudgetBack) {
  struct Case {
    const char* name;
    bool service_up;
    ScriptedService::Script script;
    // Holds one "{}" where the port goes, since the port is known only once the service has been
    // started.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"down", false, {}, "could not reach localhost:{}: Connection refused"},
      {"reset mid-answer", true, {{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 50ms}}, End::Reset},
       "could not reach localhost:{}: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch so that the service outlives it, and before the inspector so
    // that it is destroyed after it.
    std::optional<ScriptedService> service;
    std::uint16_t port;
    if (c.service_up) {
      service.emplace(c.script);
      port = service->port();
    } else {
      // This service gives up its port at the end of the block, which leaves a port number where
      // no one is expected to listen, so the connection is refused.
      ScriptedService gone({});
      port = gone.port();
    }
    InspectorUnderTest inspector(port);
    const std::uint64_t id = inspector.push(kGet, kOk);
    // Read after the push, so it already includes the original record. The failed replay must
    // bring the charge back to exactly this value.
    const std::uint64_t used = inspector.store().budget()->used();
    const HttpAnswer answer = inspector.send(replay(id));
    EXPECT_EQ(answer.status, 502u);
    std::string expected = c.error_prefix;
    // A prefix without "{}" would make find return npos, and replace would then throw
    // std::out_of_range.
    expected.replace(expected.find("{}"), 2, std::to_string(port));
    EXPECT_EQ(json_of(answer)["error"], expected);
    // The one push accounts for version 1; a failed replay that stored a record would have raised
    // it.
    EXPECT_EQ(inspector.store().version(), 1u);
    EXPECT_EQ(inspector.store().budget()->used(), used);
  }
}

// A record that exists but cannot be replayed answers 409 with its reason, while an unknown id
// answers 404. The service is running throughout, so the empty list of received requests at the
// end shows that the refusals come before any connection.
TEST(InspectorReplay, RefusesWhatCannotBeReplayed) {
  ScriptedService service({{{std::string(kOk)}}, End::Close});
  InspectorUnderTest inspector(service.port());
  struct Case {
    const char* name;
    std::string request;
    std::string response;
    std::string reason;
  };
  const Case cases[] = {
      {"upgrade", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "this is a protocol upgrade (101), not a request/response pair"},
      {"truncated body", "POST /up HTTP/1.1\r\nContent-Length: 140000\r\n\r\n" + std::string(140'000, 'b'),
       std::string(kOk),
       "the request body was truncated at the capture limit; replaying it would send a body that does not match "
       "its Content-Length"},
      {"aborted", std::string(kGet), "", "no complete copy of this request was kept"},
  };
  // The cases share one inspector, so their records get the ids 1, 2 and 3 in order. The
  // 140,000-byte body of the second is over the 131,072-byte capture limit.
  for (const Case& c : cases) {
    const std::uint64_t id = inspector.push(c.request, c.response);
    const HttpAnswer answer = inspector.send(replay(id));
    EXPECT_EQ(answer.status, 409u) << c.name;
    EXPECT_EQ(json_of(answer)["error"], c.reason) << c.name;
  }
  // With the run's budget spent, the request body is not captured at all.
  ByteBudget& budget = *inspector.store().budget();
  // Takes everything that is left, so the next push finds no room at all.
  const std::uint64_t spent = budget.limit() - budget.used();
  ASSERT_TRUE(budget.reserve(spent));
  const std::uint64_t skipped = inspector.push(kGet, kOk);
  // Released before the replay is requested, so the refusal must come from what the record
  // remembers and not from a budget that is still exhausted.
  budget.release(spent);
  const HttpAnswer answer = inspector.send(replay(skipped));
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(json_of(answer)["error"], "the request body was not captured, so there is nothing to replay");
  const HttpAnswer unknown = inspector.send(replay(999));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"j({"error":"no such request"})j");
  // Record 3 is the aborted one: it cannot be replayed, but its detail can still be read.
  EXPECT_EQ(inspector.send(detail(3)).status, 200u);
  EXPECT_TRUE(service.received().empty());  // connects nowhere
}

}  // namespace
}  // namespace tevla::testing
