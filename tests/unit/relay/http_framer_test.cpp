/*
 * Feeds whole, cut and broken HTTP/1 messages to RequestFramer and ResponseFramer and checks where
 * messages end, what their heads hold and which input is a fault. Several tests go through split,
 * which plays the connection: it buffers bytes, drops what the framer reports as consumed and
 * calls start_next after a completed message. The others call feed themselves to look at single
 * steps.
 */
#include "relay/ingress/http_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tevla::relay {
namespace {

// Feeds `bytes` in pieces of `piece` bytes, as a socket might deliver them, and returns where
// each message ended (offsets into `bytes`) and the heads seen.
template <class Framer>
struct Split {
  std::vector<std::size_t> ends;
  std::vector<HttpHead> heads;
  FramingFault fault = FramingFault::None;
};

// Feeds each piece until the framer makes no more progress, because one piece may complete several
// messages. With eof set, the end of input is reported last, which completes a body delimited by
// it or faults one cut short.
template <class Framer>
Split<Framer> split(const std::string& bytes, std::size_t piece, bool eof = true) {
  Split<Framer> out;
  Framer framer;
  std::string pending;
  std::size_t offset = 0, taken = 0;
  // The offset advances before an end is recorded, since the step that completes a message also
  // reports its last bytes as consumed. The head is copied before start_next readies the framer
  // for another message.
  auto drain = [&](FramingStep step) {
    taken += step.consumed;
    pending.erase(0, step.consumed);
    if (step.head_complete) out.heads.push_back(framer.head());
    if (step.message_complete) {
      out.ends.push_back(taken);
      framer.start_next();
    }
    return step;
  };
  while (offset < bytes.size() && out.fault == FramingFault::None) {
    pending += bytes.substr(offset, piece);
    offset += piece;
    for (;;) {
      FramingStep step = drain(framer.feed(pending));
      if (step.fault != FramingFault::None) out.fault = step.fault;
      // A step that consumed nothing is still progress if it completed a message, because
      // start_next has then changed the state. With neither, the framer needs more bytes, and
      // feeding the same ones again would loop for ever.
      if (step.fault != FramingFault::None || (step.consumed == 0 && !step.message_complete)) break;
    }
  }
  if (eof && out.fault == FramingFault::None) {
    FramingStep step = drain(framer.feed_eof());
    out.fault = step.fault;
  }
  return out;
}

TEST(HttpFramer, RequestBoundariesAnyPieceSize) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string all = get + post + chunked;
  for (std::size_t piece : {1u, 2u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    auto out = split<RequestFramer>(all, piece);
    ASSERT_EQ(out.fault, FramingFault::None);
    // The requests are 28, 53 and 77 bytes long, so the ends are 28, 81 and 158 however the stream
    // is cut; the last one includes the trailer section.
    EXPECT_EQ(out.ends, (std::vector<std::size_t>{get.size(), get.size() + post.size(), all.size()}));
    ASSERT_EQ(out.heads.size(), 3u);
    EXPECT_EQ(out.heads[0].method, "GET");
    EXPECT_EQ(out.heads[1].target, "/b");
    EXPECT_EQ(out.heads[2].fields.size(), 2u);  // trailer fields are not part of the head
    EXPECT_EQ(out.heads[0].field("HOST"), "x");
  }
}

TEST(HttpFramer, ResponseBodies) {
  struct Case {
    std::string name, bytes;
    std::vector<std::size_t> ends;
  };
  const std::string fixed = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  const std::string empty = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string to_eof = "HTTP/1.0 200 OK\r\n\r\nuntil the end";
  // The interim answer is a message of its own: its head takes 25 bytes with the blank line and no
  // body follows, so the final response starts at offset 25.
  const std::vector<Case> cases = {
      {"length then no body", fixed + empty, {fixed.size(), fixed.size() + empty.size()}},
      {"delimited by the end", to_eof, {to_eof.size()}},
      {"interim then final", "HTTP/1.1 100 Continue\r\n\r\n" + fixed, {25, 25 + fixed.size()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = split<ResponseFramer>(c.bytes, 5);
    EXPECT_EQ(out.fault, FramingFault::None);
    EXPECT_EQ(out.ends, c.ends);
  }
}

// The ingress holds the bytes of a head that is not complete and hands all of them again once
// more has come: a head cut anywhere must read as the same head, consumed only once it is whole.
template <class Framer>
void expect_head_taken_whole(const std::string& head, bool body_expected) {
  Framer whole;
  whole.start_next(body_expected);
  const FramingStep once = whole.feed(head);
  ASSERT_TRUE(once.head_complete);
  ASSERT_EQ(once.consumed, head.size());
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    Framer framer;
    framer.start_next(body_expected);
    const FramingStep early = framer.feed(std::string_view(head).substr(0, cut));
    EXPECT_EQ(early.consumed, 0u);
    EXPECT_FALSE(early.head_complete);
    EXPECT_EQ(early.fault, FramingFault::None);
    EXPECT_EQ(framer.feed_eof().fault, FramingFault::None);  // nothing of a message was taken yet
    // Passes the full head, not the rest, to a framer that has already seen part of it and an end
    // of input; neither may leave a trace in the result.
    const FramingStep step = framer.feed(head);
    EXPECT_EQ(step.fault, FramingFault::None) << step.fault_text;
    EXPECT_TRUE(step.head_complete);
    EXPECT_EQ(step.consumed, head.size());
    EXPECT_EQ(framer.head().method, whole.head().method);
    EXPECT_EQ(framer.head().target, whole.head().target);
    EXPECT_EQ(framer.head().status, whole.head().status);
    EXPECT_EQ(framer.head().fields, whole.head().fields);
  }
}

TEST(HttpFramer, HeadInPiecesIsTakenWhole) {
  expect_head_taken_whole<RequestFramer>("GET /up HTTP/1.1\r\nHost: a--alpha.localhost\r\nX-A: 1\r\n\r\n", true);
  expect_head_taken_whole<ResponseFramer>("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Old: 1\r\n\r\n", true);
  expect_head_taken_whole<ResponseFramer>("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", false);
}

TEST(HttpFramer, AnswerToHeadHasNoBody) {
  ResponseFramer framer;
  framer.start_next(/*body_expected=*/false);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  FramingStep step = framer.feed(head);
  EXPECT_TRUE(step.head_complete);
  // Completes in the same step as the head although Content-Length says 1000: a framer waiting for
  // those bytes would take the next response for this one's body.
  EXPECT_TRUE(step.message_complete);
  EXPECT_EQ(step.consumed, head.size());
  EXPECT_EQ(framer.head().status, 200);
}

// A body whose framing is contradictory or has no knowable end must be refused, because two
// readers could disagree about where the next request begins.
TEST(HttpFramer, Faults) {
  struct Case {
    std::string name, bytes;
    FramingFault fault;
  };
  // Of the two oversized heads one has its blank line, while the other has none and must be
  // refused while still incomplete. The cut body is valid until the end of input, when 3 of its 10
  // bytes have come, so its fault comes from feed_eof.
  const std::vector<Case> cases = {
      {"not http", "hello there\r\n\r\n", FramingFault::Malformed},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", FramingFault::Malformed},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       FramingFault::Malformed},
      {"coding not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", FramingFault::Malformed},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", FramingFault::Malformed},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       FramingFault::Malformed},
      {"coding and length", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       FramingFault::Malformed},
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n", FramingFault::Malformed},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n\tc\r\n\r\n", FramingFault::Malformed},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       FramingFault::HeadTooLarge},
      {"endless head", "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeadBytes + 10, 'a'), FramingFault::HeadTooLarge},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", FramingFault::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split<RequestFramer>(c.bytes, 4096).fault, c.fault);
  }
}

TEST(HttpFramer, CodingsEndingInChunkedAreFramedAsChunked) {
  // Two fields make one list of codings: the last is what frames the body.
  const std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n0\r\n\r\n";
  // The second request shows that the body ended at its last chunk: a body read as running on
  // would swallow the GET and move the first end past request.size().
  auto out = split<RequestFramer>(request + "GET / HTTP/1.1\r\n\r\n", 7);
  EXPECT_EQ(out.fault, FramingFault::None);
  EXPECT_EQ(out.ends.front(), request.size());
}

// Inside a chunked body the framer needs whole lines: one that never ends must become a fault
// once it is longer than a head may be, not wait (with its bytes held) for ever.
TEST(HttpFramer, ChunkLinesAndTrailersAreNotWaitedForBeyondTheHeadLimit) {
  const std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(kMaxHeadBytes + 1, 'a');
  // The size line is all zeros so that its value stays 0: the length of the line must cause the
  // fault, not a number too big to hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chunk extension", "1;" + endless},
      {"chunk size", std::string(kMaxHeadBytes + 1, '0')},
      {"trailer section", "0\r\nX-T: " + endless},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // No end of input is reported, because feed_eof would fault the unfinished body anyway and
    // hide a limit that does not work. Which fault it is stays open.
    EXPECT_NE(split<RequestFramer>(request + body, 4096, /*eof=*/false).fault, FramingFault::None);
    EXPECT_NE(split<ResponseFramer>(response + body, 4096, /*eof=*/false).fault, FramingFault::None);
  }
}

TEST(HttpFramer, HeadJustUnderTheLimitPasses) {
  std::string head = "GET / HTTP/1.1\r\nX-Big: ";
  // The text so far takes 23 bytes and the closing CRLF CRLF takes 4, so the filler is
  // kMaxHeadBytes - 27 and the head is exactly as long as the limit, which is still allowed.
  head += std::string(kMaxHeadBytes - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxHeadBytes);
  auto out = split<RequestFramer>(head, 1000);
  EXPECT_EQ(out.fault, FramingFault::None);
  EXPECT_EQ(out.ends, std::vector<std::size_t>{head.size()});
}

TEST(HttpFramer, UpgradeAndKeepAlive) {
  RequestFramer framer;
  framer.feed("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_TRUE(framer.upgrade_requested());
  // The framer is reused so that an upgrade left over from the first head would show. HTTP/1.0
  // without a Connection field closes by default.
  framer.start_next();
  framer.feed("GET / HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(framer.keep_alive());
  EXPECT_FALSE(framer.upgrade_requested());
}

}  // namespace
}  // namespace tevla::relay
