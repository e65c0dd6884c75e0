// Capture through the tunnel engine: run_tunnel_to_end against the fake relay over real QUIC and
// a real local TCP service, with a capture store in the options; the records the forwarder
// pushes, the bytes the visitor gets, and the budget's books.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/capture/capture_store.h"
#include "client/local/local_down_page.h"
#include "common/protocol/message.h"
#include "tests/support/engine_harness.h"
#include "tevla/build_settings.h"

namespace tevla::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The tests compare the visitor's answer with this whole string, status line and headers included,
// so one added or rewritten header byte would fail them. It holds 38 bytes of head and the 5 bytes
// of body that Content-Length promises, 43 in all.
const std::string kHello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string kGet = "GET /hello HTTP/1.0\r\nHost: app.localhost\r\n\r\n";

// Serialized on the first call and kept for the rest of the process, so it does not depend on the
// order in which statics of other source files are set up.
const std::string& ack_bytes() {
  static const std::string bytes = protocol::serialize_message(protocol::DisconnectAck{});
  return bytes;
}

// The forwarder pushes once both directions have ended, which may be just after the visitor
// has read its answer.
bool wait_for_version(const CaptureStore& store, std::uint64_t version) {
  // Polls every 10 ms for up to 500 rounds, about 5 s. The sleep blocks the calling thread, so the
  // push has to come from another thread or the wait runs to its limit. The version is read once
  // more after the loop, so a push during the last sleep still counts.
  for (int i = 0; i < 500 && store.version() < version; ++i) std::this_thread::sleep_for(10ms);
  return store.version() >= version;
}

std::string text_of(const ByteList& bytes) { return std::string(as_text(bytes)); }

// Visits once per request, then stops the run; the answers in order.
std::vector<std::string> visit_all(EngineHarness& h, std::uint16_t port, const std::vector<std::string>& requests,
                                   const std::shared_ptr<CaptureStore>& store) {
  std::vector<std::string> answers;
  // The script fills the answers by reference, one visit after the other, and the caller's thread
  // reads them after h.run has returned.
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    for (const std::string& request : requests) {
      auto answer = co_await s.visit(request);
      // A failed visit stores its error text in the answer's place, so the list keeps one entry
      // per request and the caller's comparison shows what went wrong.
      answers.push_back(answer.ok() ? *answer : answer.error().message());
    }
    // Waits for every record before Ctrl+C, so that stopping the run cannot overtake a push. The
    // count assumes a fresh store that gains one version per request; a store used before would
    // satisfy it too early. EXPECT is needed here because ASSERT returns plainly, which a
    // coroutine cannot do.
    EXPECT_TRUE(wait_for_version(*store, requests.size()));
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  TunnelOptions options = h.options(port);
  options.capture = store;
  EngineRun run = h.run(std::move(options));
  // ASSERT would not compile in a function that returns a value, so a failed run is reported and
  // the answers are still handed back.
  EXPECT_TRUE(run.end.ok()) << run.stderr_text;
  return answers;
}

TEST(EngineCapture, ExchangeIsRecordedWithItsHeadsBodiesAndRequestCopy) {
  EngineHarness h;
  LocalService local(h.io(), LocalService::Mode::Answer, kHello);
  auto store = CaptureStore::create(false);
  const auto answers = visit_all(h, local.port(), {kGet}, store);
  ASSERT_EQ(answers, std::vector<std::string>{kHello});
  const std::vector<RecordSummary> summaries = store->snapshot();
  // The size has to be certain before summaries[0] is read.
  ASSERT_EQ(summaries.size(), 1u);
  const auto record = store->find(summaries[0].id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, 1u);
  EXPECT_EQ(record->method, "GET");
  EXPECT_EQ(record->path, "/hello");
  EXPECT_EQ(record->status, 200);
  EXPECT_EQ(record->outcome, Outcome::Completed);
  EXPECT_EQ(record->req_headers, (HeaderList{{"Host", "app.localhost"}}));
  // The captured body is what follows the blank line: the five letters without the response head,
  // although resp_bytes below counts both.
  EXPECT_EQ(record->resp_body, CapturedBody(FullBody{ByteList{std::byte{'h'}, std::byte{'e'}, std::byte{'l'},
                                                               std::byte{'l'}, std::byte{'o'}},
                                                      false}));
  ASSERT_TRUE(record->request_copy);
  EXPECT_EQ(text_of(*record->request_copy), kGet);
  // The byte counts cover everything that crossed the tunnel, head and body together. For the
  // response that is 43 bytes, not the 5 of the body.
  EXPECT_EQ(record->req_bytes, kGet.size());
  EXPECT_EQ(record->resp_bytes, kHello.size());
  const auto age = std::chrono::system_clock::now() - record->at;
  EXPECT_TRUE(age >= 0s && age < 60s);
  // With a single record in the store, the budget must equal what that record holds. A charge made
  // twice, or one not given back, shows up as a difference.
  EXPECT_EQ(store->budget()->used(), held_bytes(*record));
}

// Sends one request of 307234 bytes, 34 of head and 307200 of body, through an echo service with
// the inspector on and then off. The visitor must get all of it back in both cases; only what the
// record keeps differs.
TEST(EngineCapture, LargeExchangeFlowsWholeWhileCaptureKeepsOnlyTheCap) {
  std::string body(300 * 1024, 'x');
  // The letters repeat every 23 bytes. As 23 does not divide the usual power-of-two buffer sizes,
  // a block that is lost, repeated or swapped shifts the pattern and the comparison fails.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const std::string request = "POST /echo HTTP/1.1\r\nHost: app\r\n\r\n" + body;
  for (const bool inspector_off : {false, true}) {
    SCOPED_TRACE(inspector_off ? "export only" : "inspector");
    EngineHarness h;
    LocalService local(h.io(), LocalService::Mode::Echo);
    auto store = CaptureStore::create(inspector_off);
    const auto answers = visit_all(h, local.port(), {request}, store);
    ASSERT_EQ(answers.size(), 1u);
    // Compares inside EXPECT_TRUE and prints just the size, so a failure does not dump two strings
    // of 300 KB.
    EXPECT_TRUE(answers[0] == request) << answers[0].size();  // the tees changed nothing
    const auto record = store->find(1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->req_bytes, request.size());
    EXPECT_EQ(record->resp_bytes, request.size());
    EXPECT_EQ(record->method, "POST");
    EXPECT_FALSE(record->request_copy);
    if (inspector_off) {
      // The body is not kept, but its record still carries the full count of 307234 bytes, and
      // nothing is charged to the budget.
      EXPECT_EQ(record->req_body, CapturedBody(SkippedBody{SkipReason::InspectorOff, request.size()}));
      EXPECT_EQ(store->budget()->used(), 0u);
    } else {
      const auto* kept = std::get_if<TruncatedBody>(&record->req_body);
      ASSERT_NE(kept, nullptr);
      // The head counts against the cap too: its 34 bytes are taken off, so the kept part of the
      // body is 34 bytes shorter than kLargeCaptureCap. The total on the next line is the size of
      // the whole request, not of the body alone.
      EXPECT_EQ(kept->bytes.size(), kLargeCaptureCap - (request.size() - body.size()));
      EXPECT_EQ(kept->total, request.size());
      EXPECT_EQ(store->budget()->used(), held_bytes(*record));
    }
  }
}

TEST(EngineCapture, LocalDownIsRecordedBeforeThe503AndAbortedAnswersToo) {
  EngineHarness h;
  const std::uint16_t dead = unused_local_port();
  auto store = CaptureStore::create(false);
  // Read in the script straight after the answer and without waiting. A value of 1 therefore shows
  // that the record was in the store by the time the visitor had its 503.
  std::uint64_t version_at_answer = 0;
  std::string answer;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    auto got = co_await s.visit(kGet);
    version_at_answer = store->version();
    answer = got.ok() ? *got : got.error().message();
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(ack_bytes());
  });
  TunnelOptions options = h.options(dead);
  options.capture = store;
  EngineRun run = h.run(std::move(options));
  ASSERT_TRUE(run.end.ok());
  EXPECT_EQ(answer, local_down_response(dead, build::kSiteUrl));
  EXPECT_EQ(version_at_answer, 1u);
  const auto record = store->find(1);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, Outcome::LocalDown);
  // With no local connection the record does not name the request's own method or path. It has a
  // dash for the method and, as the path, a note with the port that was tried.
  EXPECT_EQ(record->method, "-");
  EXPECT_EQ(record->status, 503);
  EXPECT_EQ(record->path, fmt::format("(no connection to localhost:{})", dead));

  // A service that closes without answering: no status.
  EngineHarness silent;
  LocalService mute(silent.io(), LocalService::Mode::Answer, "");
  auto aborted = CaptureStore::create(true);
  const auto answers = visit_all(silent, mute.port(), {kGet}, aborted);
  // The visit itself succeeds with zero bytes, so the empty string here is an answer and not an
  // error text. The record still knows the method from the request, while its status stays unset.
  EXPECT_EQ(answers, std::vector<std::string>{""});
  const auto summary = aborted->snapshot();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_FALSE(summary[0].status);
  EXPECT_EQ(summary[0].outcome, Outcome::Aborted);
  EXPECT_EQ(summary[0].method, "GET");
}

}  // namespace
}  // namespace tevla::testing
