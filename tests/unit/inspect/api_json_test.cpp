/*
 * Checks the inspector's JSON byte for byte, since key order, nulls and time format are all part
 * of the result. Raw request and response text goes through build_record to become a
 * CaptureRecord, which is then written in full as a detail or, through summarize, as a list entry.
 * Records that are hard to produce from text are made by changing the fields of a built one. The
 * last tests cover the reasons against a replay and the small error and replay answers.
 */
#include "client/inspect/api_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/capture/build_record.h"
#include "client/capture/record_summary.h"

namespace tevla::inspect {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T15:30:00Z and a fraction.
const CaptureTime kAt = CaptureTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch() +
                                    15h + 30min) + 250ms;

// The total counts all bytes given, while the buffer keeps at most the cap. The difference is what
// marks a capture as truncated.
CaptureBuffer filled(std::string_view bytes, std::size_t cap = kLargeCaptureCap) {
  CaptureBuffer buffer;
  buffer.total = bytes.size();
  const std::string_view kept = bytes.substr(0, cap);
  for (char c : kept) buffer.bytes.push_back(static_cast<std::byte>(c));
  buffer.truncated = bytes.size() > cap;
  return buffer;
}

// Fixes the time and a duration of 12 ms, so the expected JSON can state them literally.
CaptureRecord exchange(std::uint64_t id, std::string_view request, std::string_view response) {
  return build_record(id, kAt, filled(request), filled(response), 12, true);
}

// 32 bytes long: 21 for the request line, 9 for the host header and 2 for the blank line. This is
// the req_bytes value in the expected texts.
constexpr std::string_view kGet = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ApiJson, DetailOfACompletedExchangeByteForByte) {
  const CaptureRecord record =
      exchange(3, kGet, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  // The byte counts cover head and body together: 69 is a head of 64 bytes and the 5 of "hello".
  // The body's own total is 5.
  EXPECT_EQ(write_api_detail(record),
            R"j({"id":3,"at":"2026-12-15T15:30:00.250+00:00","method":"GET","path":"/a?b=1","status":200,)j"
            R"j("local_duration_ms":12,"req_bytes":32,"resp_bytes":69,"outcome":"completed","replayable":true,)j"
            R"j("replay_of":null,"replay_reason":null,"version_line":"HTTP/1.1","req_headers":[["Host","x"]],)j"
            R"j("req_body":{"kind":"empty"},"resp_headers":[["Content-Type","text/plain"],["Content-Length","5"]],)j"
            R"j("resp_body":{"kind":"text","text":"hello","truncated":false,"total":5}})j");
}

TEST(ApiJson, DetailOfALocalDownRecord) {
  // Taking off the 250ms leaves a whole second, so this time is printed without a fraction.
  CaptureRecord record = local_down_record(9, kAt - 250ms, 3000);
  // The j in the raw string delimiter is needed here: the path ends in a bracket followed by a
  // quote, which would close a plain raw string too early.
  EXPECT_EQ(write_api_detail(record),
            R"j({"id":9,"at":"2026-12-15T15:30:00+00:00","method":"-","path":"(no connection to localhost:3000)",)j"
            R"j("status":503,"local_duration_ms":0,"req_bytes":0,"resp_bytes":0,"outcome":"local_down",)j"
            R"j("replayable":false,"replay_of":null,"replay_reason":"no complete copy of this request was kept",)j"
            R"j("version_line":"-","req_headers":[],"req_body":{"kind":"empty"},"resp_headers":[],)j"
            R"j("resp_body":{"kind":"empty"}})j");
}

TEST(ApiJson, ListIsNewestFirstWithNullsKept) {
  // "garbage" has no status line, so the exchange counts as aborted, its status is null and it
  // cannot be replayed. Its 7 bytes are still reported.
  CaptureRecord aborted = exchange(1, kGet, "garbage");
  CaptureRecord replayed = exchange(2, kGet, "HTTP/1.1 204 No Content\r\n\r\n");
  replayed.replay_of = 1;
  // One microsecond more makes the fraction six digits long, .250001 instead of .250, so the
  // number of digits follows the value.
  replayed.at += 1us;
  // The summaries are passed oldest first and the writer turns them round, so callers must hand
  // them over in the order of capture.
  EXPECT_EQ(write_api_list(7, {summarize(aborted), summarize(replayed)}),
            R"j({"version":7,"requests":[)j"
            R"j({"id":2,"at":"2026-12-15T15:30:00.250001+00:00","method":"GET","path":"/a?b=1","status":204,)j"
            R"j("local_duration_ms":12,"req_bytes":32,"resp_bytes":27,"outcome":"completed","replayable":true,)j"
            R"j("replay_of":1},)j"
            R"j({"id":1,"at":"2026-12-15T15:30:00.250+00:00","method":"GET","path":"/a?b=1","status":null,)j"
            R"j("local_duration_ms":12,"req_bytes":32,"resp_bytes":7,"outcome":"aborted","replayable":false,)j"
            R"j("replay_of":null}]})j");
  EXPECT_EQ(write_api_list(0, {}), R"j({"version":0,"requests":[]})j");
}

// The body forms, and that texts stay valid JSON whatever bytes were captured.
TEST(ApiJson, BodyForms) {
  struct Case {
    const char* name;
    CapturedBody body;
    std::string_view json;
  };
  auto bytes = [](std::string_view text) {
    ByteList list;
    for (char c : text) list.push_back(static_cast<std::byte>(c));
    return list;
  };
  // The flag stored in the body picks text or base64, not a fresh look at the bytes: "a\xff" "b"
  // marked as text is written as text. Its bad byte becomes U+FFFD to keep the JSON valid, yet the
  // total stays at the 3 captured bytes. A truncated body reports the full size, such as 200000
  // for 3 kept bytes. The binary case gives its length because the leading zero byte would
  // otherwise end the string.
  const Case cases[] = {
      {"empty", EmptyBody{}, R"j({"kind":"empty"})j"},
      {"text", FullBody{bytes("{\"a\":\"<b>\"}\n"), false},
       R"j({"kind":"text","text":"{\"a\":\"<b>\"}\n","truncated":false,"total":12})j"},
      {"binary", FullBody{bytes(std::string_view("\x00\xff\x10zz", 5)), true},
       R"j({"kind":"binary","base64":"AP8Qeno=","truncated":false,"total":5})j"},
      {"truncated text", TruncatedBody{bytes("abc"), 200000, false},
       R"j({"kind":"text","text":"abc","truncated":true,"total":200000})j"},
      {"truncated binary", TruncatedBody{bytes("\x01\x02\x03"), 9, true},
       R"j({"kind":"binary","base64":"AQID","truncated":true,"total":9})j"},
      {"skipped", SkippedBody{SkipReason::Budget, 77}, R"j({"kind":"skipped","reason":"budget","total":77})j"},
      {"upgraded", SkippedBody{SkipReason::Upgraded, 5}, R"j({"kind":"skipped","reason":"upgraded","total":5})j"},
      {"inspector off", SkippedBody{SkipReason::InspectorOff, 0},
       R"j({"kind":"skipped","reason":"inspector_off","total":0})j"},
      {"invalid utf-8 as text", FullBody{bytes("a\xff" "b"), false},
       "{\"kind\":\"text\",\"text\":\"a\xef\xbf\xbd" "b\",\"truncated\":false,\"total\":3}"},
  };
  for (const Case& c : cases) {
    // A local-down record is just a carrier here, and its response body is replaced by the form
    // under test.
    CaptureRecord record = local_down_record(1, kAt, 1);
    record.resp_body = c.body;
    const std::string detail = write_api_detail(record);
    // The response body is the last key of the detail, so what follows it must be the body's JSON
    // plus the one brace that closes the record.
    const std::string_view key = "\"resp_body\":";
    const auto at = detail.find(key);
    // Stops before the substr below, which would work with a meaningless position if the key were
    // not found.
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(std::string_view(detail).substr(at + key.size()), std::string(c.json) + "}") << c.name;
  }
}

TEST(ApiJson, ReplayReasonsInOrder) {
  const std::string_view ok_answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    CaptureRecord record;
    std::string_view reason;
  };
  CaptureRecord upgraded = exchange(1, kGet, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nbytes");
  // The head takes 38 bytes, so a cap of 40 keeps 2 of the 9 body bytes. The total is still 47,
  // which makes this a truncated request.
  CaptureRecord truncated = build_record(2, kAt, filled("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 40),
                                         filled(ok_answer), 1, true);
  CaptureBuffer over = filled(kGet);
  // Imitates a capture dropped for lack of budget: the bytes are gone while the total from kGet
  // remains.
  over.bytes.clear();
  over.over_budget = true;
  CaptureRecord skipped = build_record(3, kAt, over, filled(ok_answer), 1, true);
  CaptureRecord no_copy = exchange(4, kGet, ok_answer);
  // The exchange is otherwise replayable, so removing the copy alone must be enough to block the
  // replay.
  no_copy.request_copy.reset();
  const Case cases[] = {
      {"upgrade", upgraded, R"j("this is a protocol upgrade (101), not a request/response pair")j"},
      {"truncated", truncated,
       R"j("the request body was truncated at the capture limit; replaying it would send a body that does not match its Content-Length")j"},
      {"skipped", skipped, R"j("the request body was not captured, so there is nothing to replay")j"},
      {"no copy", no_copy, R"j("no complete copy of this request was kept")j"},
      {"replayable", exchange(5, kGet, ok_answer), "null"},
  };
  for (const Case& c : cases) {
    const std::string detail = write_api_detail(c.record);
    // The comma after the reason makes sure that the whole value matches and not just its
    // beginning.
    EXPECT_NE(detail.find("\"replay_reason\":" + std::string(c.reason) + ","), std::string::npos)
        << c.name << ": " << detail;
    // The flag and the reason must agree: replayable is true exactly where the reason is null.
    EXPECT_NE(detail.find(c.reason == "null" ? "\"replayable\":true" : "\"replayable\":false"), std::string::npos)
        << c.name;
  }
}

TEST(ApiJson, ErrorAndReplayAnswer) {
  EXPECT_EQ(write_api_error("no such request"), R"j({"error":"no such request"})j");
  // A quote and a line break in the message must come out escaped, or the answer would no longer
  // be valid JSON.
  EXPECT_EQ(write_api_error("a \"quoted\"\nline"), R"j({"error":"a \"quoted\"\nline"})j");
  EXPECT_EQ(write_replay_answer(51), R"j({"id":51})j");
}

}  // namespace
}  // namespace tevla::inspect
