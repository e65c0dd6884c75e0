/*
 * Checks how two captured byte buffers, a request and its response, become one CaptureRecord.
 * build() fixes the id, the time and the duration, so tests vary only the buffers and whether
 * bodies are kept. The outcome follows from the response head, while the request side falls back
 * to placeholders when its own head cannot be read. Body handling is also tested directly through
 * split_head and classify_body, and local_down_record covers the exchange that never reached the
 * local port.
 */
#include "client/capture/build_record.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/capture/capture_test_bytes.h"

namespace tevla {
namespace {

using testing::buffer_of;
using testing::bytes_of;
using testing::text_of;

const CaptureTime kAt{std::chrono::nanoseconds(1'765'800'000'123'000'000)};

CaptureRecord build(const CaptureBuffer& request, const CaptureBuffer& response, bool keep_bodies = true) {
  return build_record(7, kAt, request, response, 12, keep_bodies);
}

TEST(BuildRecord, SimpleExchangeKeepsHeadsAndTheRequestCopy) {
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const CaptureRecord record = build(buffer_of(request), buffer_of("HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n"));
  EXPECT_EQ(record.id, 7u);
  EXPECT_EQ(record.at, kAt);
  EXPECT_EQ(record.local_duration_ms, 12u);
  EXPECT_EQ(record.method, "GET");
  EXPECT_EQ(record.path, "/");
  EXPECT_EQ(record.version_line, "HTTP/1.1");
  EXPECT_EQ(record.status, 204);
  EXPECT_EQ(record.outcome, Outcome::Completed);
  EXPECT_EQ(record.req_headers, (HeaderList{{"Host", "a"}}));
  EXPECT_EQ(record.resp_headers, (HeaderList{{"Server", "s"}}));
  EXPECT_EQ(record.req_body, CapturedBody(EmptyBody{}));
  EXPECT_EQ(record.resp_body, CapturedBody(EmptyBody{}));
  ASSERT_TRUE(record.request_copy);
  EXPECT_EQ(text_of(*record.request_copy), request);
  EXPECT_EQ(record.req_bytes, request.size());
  EXPECT_FALSE(record.replay_of);
}

TEST(BuildRecord, RequestWithoutHeadEndIsUnreadableButTheAnswerStillCounts) {
  // The flag marks the buffer as truncated, and total is then raised to the bytes seen, not the
  // bytes kept. With no blank line there is no complete head, so even the readable request line
  // goes unused and the body counts as empty, not as truncated.
  CaptureBuffer request = buffer_of("POST /upload HTTP/1.1\r\nContent-Length: 999999\r\n", true);
  request.total = 1'000'000;
  const CaptureRecord record = build(request, buffer_of("HTTP/1.1 413 Too Large\r\n\r\n"));
  EXPECT_EQ(record.method, "?");
  EXPECT_EQ(record.path, "?");
  EXPECT_EQ(record.version_line, "?");
  EXPECT_TRUE(record.req_headers.empty());
  EXPECT_EQ(record.req_body, CapturedBody(EmptyBody{}));
  EXPECT_EQ(record.outcome, Outcome::Completed);
  EXPECT_FALSE(record.request_copy);  // truncated
  EXPECT_EQ(record.req_bytes, 1'000'000u);
}

TEST(BuildRecord, StatusAndOutcomeTable) {
  struct Case {
    std::string response;
    std::optional<std::uint16_t> status;
    Outcome outcome;
    bool copy;
  };
  // A status is three digits and the reason phrase is optional: 2000 and 2x0 give no status, and
  // the outcome is then Aborted. The request copy stays only with a Completed exchange; 101 has a
  // status yet keeps no copy.
  const Case cases[] = {
      {"HTTP/1.1 200\r\n\r\n", 200, Outcome::Completed, true},
      {"HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, Outcome::Aborted, false},
      {"HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt, Outcome::Aborted, false},
      {"HTTP/1.1 200 OK\r\n", std::nullopt, Outcome::Aborted, false},  // aborted before the head ended
      {"", std::nullopt, Outcome::Aborted, false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello", 101, Outcome::Upgraded, false},
      {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", 304, Outcome::Completed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    const CaptureRecord record = build(buffer_of("GET /ws HTTP/1.1\r\n\r\n"), buffer_of(c.response));
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.request_copy.has_value(), c.copy);
  }
}

TEST(BuildRecord, UpgradeSkipsBothBodies) {
  const std::string request = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n\x81\x01x";
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x02hi";
  const CaptureRecord record = build(buffer_of(request), buffer_of(response));
  // The skipped sizes are those of the whole buffers, heads included, not of the bytes after the
  // blank line.
  EXPECT_EQ(record.req_body, CapturedBody(SkippedBody{SkipReason::Upgraded, request.size()}));
  EXPECT_EQ(record.resp_body, CapturedBody(SkippedBody{SkipReason::Upgraded, response.size()}));
}

TEST(BuildRecord, InterimContinueHeadLeavesTheFinalAnswerInTheBody) {
  // Only the first head is parsed. The 100 therefore becomes the record's status, and the final
  // answer, with its own head, is kept as body bytes.
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const CaptureRecord record =
      build(buffer_of("PUT /f HTTP/1.1\r\nExpect: 100-continue\r\n\r\ndata"),
            buffer_of("HTTP/1.1 100 Continue\r\n\r\n" + final_answer));
  EXPECT_EQ(record.status, 100);
  EXPECT_EQ(record.outcome, Outcome::Completed);
  EXPECT_EQ(record.resp_body, CapturedBody(FullBody{bytes_of(final_answer), false}));
  EXPECT_EQ(record.req_body, CapturedBody(FullBody{bytes_of("data"), false}));
}

TEST(BuildRecord, ExportOnlyKeepsNoBodiesAndNoCopy) {
  const std::string request = "POST / HTTP/1.1\r\n\r\nabc";
  const std::string response = "HTTP/1.1 200 OK\r\n\r\nhello";
  const CaptureRecord record = build(buffer_of(request), buffer_of(response), false);
  // Dropping the bodies does not stop the parsing: method and status still come from the heads,
  // and the sizes again cover the whole buffers.
  EXPECT_EQ(record.req_body, CapturedBody(SkippedBody{SkipReason::InspectorOff, request.size()}));
  EXPECT_EQ(record.resp_body, CapturedBody(SkippedBody{SkipReason::InspectorOff, response.size()}));
  EXPECT_FALSE(record.request_copy);
  EXPECT_EQ(record.method, "POST");
  EXPECT_EQ(record.status, 200);
}

TEST(BuildRecord, OverBudgetRequestIsSkippedWithItsTotal) {
  // The last flag marks the buffer as over budget. The head it holds still gives the method, but
  // the body is reported as skipped, with total as its size.
  CaptureBuffer request = buffer_of("POST / HTTP/1.1\r\n\r\n", false, true);
  request.total = 5000;
  const CaptureRecord record = build(request, buffer_of("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_EQ(record.req_body, CapturedBody(SkippedBody{SkipReason::Budget, 5000}));
  EXPECT_FALSE(record.request_copy);
  EXPECT_EQ(record.method, "POST");
}

TEST(ClassifyBody, BodyKindsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool truncated;
    CapturedBody body;
  };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at the zero byte and hold just "a".
  const std::string nul_text("a\0b", 3);
  // Removing the chunk framing is all or nothing. A complete body loses its sizes, extension and
  // trailer, so only Wiki is left; one that is cut short or truncated keeps its framing. It
  // happens only when the first Transfer-Encoding header is chunked alone, with letter case
  // ignored, so "gzip, chunked" stays raw. The last flag of FullBody means binary: a zero byte or
  // invalid UTF-8 sets it.
  const Case cases[] = {
      {"content-length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, FullBody{bytes_of("hello"), false}},
      {"chunked", chunked_head + "4\r\nWiki\r\n0\r\n\r\n", false, FullBody{bytes_of("Wiki"), false}},
      {"chunked with trailer", chunked_head + "4;x=y\r\nWiki\r\n0\r\nT: v\r\n\r\n", false, FullBody{bytes_of("Wiki"), false}},
      {"chunked cut short keeps its framing", chunked_head + "4\r\nWiki\r\n", false, FullBody{bytes_of("4\r\nWiki\r\n"), false}},
      {"truncated chunked", chunked_head + "4\r\nWiki\r\n5\r\nped", true, TruncatedBody{bytes_of("4\r\nWiki\r\n5\r\nped"), 9000, false}},
      {"list ending in chunked stays as is", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", false,
       FullBody{bytes_of("4\r\nWiki\r\n0\r\n\r\n"), false}},
      {"only the first transfer-encoding counts",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", false,
       FullBody{bytes_of("4\r\nWiki\r\n0\r\n\r\n"), false}},
      {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, EmptyBody{}},
      {"truncated right at the head", "HTTP/1.1 200 OK\r\n\r\n", true, TruncatedBody{{}, 9000, false}},
      {"no head", "garbage without end", false, EmptyBody{}},
      {"zero byte is binary", "HTTP/1.1 200 OK\r\n\r\n" + nul_text, false, FullBody{bytes_of(nul_text), true}},
      {"invalid utf-8 is binary", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe", false, FullBody{bytes_of("\xff\xfe"), true}},
      {"utf-8 text", "HTTP/1.1 200 OK\r\n\r\n\xc3\xa9t\xc3\xa9", false, FullBody{bytes_of("\xc3\xa9t\xc3\xa9"), false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBuffer buffer = buffer_of(c.bytes, c.truncated);
    // Sets the size seen above the bytes held. The expected body repeats 9000 as it is, without
    // taking off the head.
    if (c.truncated) buffer.total = 9000;
    EXPECT_EQ(classify_body(buffer, split_head(buffer.bytes), true, false), c.body);
  }
}

TEST(LocalDownRecord, NamesThePortAndAnswers503) {
  const CaptureRecord record = local_down_record(3, kAt, 3000);
  EXPECT_EQ(record.method, "-");
  EXPECT_EQ(record.path, "(no connection to localhost:3000)");
  EXPECT_EQ(record.version_line, "-");
  EXPECT_EQ(record.status, 503);
  EXPECT_EQ(record.outcome, Outcome::LocalDown);
  // Nothing was exchanged, so both sizes and the duration are zero; one sum checks the three.
  EXPECT_EQ(record.req_bytes + record.resp_bytes + record.local_duration_ms, 0u);
  EXPECT_EQ(held_bytes(record), 0u);
  EXPECT_FALSE(record.request_copy);
}

}  // namespace
}  // namespace tevla
