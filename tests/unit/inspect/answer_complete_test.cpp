/*
 * Checks when a captured HTTP response counts as finished, judging by its bytes alone. Each case
 * builds a capture buffer from raw response text and asks answer_complete, which also needs to
 * know whether the request was a HEAD. A response whose end cannot be told from its framing is
 * expected to stay incomplete.
 */
#include "client/inspect/answer_complete.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tevla::inspect {
namespace {

// The total may exceed the stored bytes, which imitates a capture that stopped keeping data at its
// cap.
CaptureBuffer answer(std::string_view bytes, std::uint64_t extra_total = 0) {
  CaptureBuffer buffer;
  for (char c : bytes) buffer.bytes.push_back(static_cast<std::byte>(c));
  buffer.total = bytes.size() + extra_total;
  return buffer;
}

TEST(AnswerComplete, Rules) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool head_request;
    bool complete;
    std::uint64_t extra_total = 0;  // bytes seen but not kept (the cap)
  };
  // No rule applies before the blank line that ends the head. HEAD answers and statuses 1xx, 204
  // and 304 then end right there, whatever length they state. Otherwise a valid Content-Length
  // decides, and chunked framing is looked at only without one. The body length comes from the
  // total: with 2 bytes kept and 3 more seen, a length of 5 is met. The largest 64-bit length must
  // not wrap when the head size is added, and one above it counts as invalid.
  const Case cases[] = {
      {"no head yet", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false, false},
      {"length met", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true},
      {"length short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", false, false},
      {"length counted in total", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", false, true, 3},
      {"plus sign and spaces", "HTTP/1.1 200 OK\r\ncontent-length:  +5 \r\n\r\nhello", false, true},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true},
      {"first length counts", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nx", false, false},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n0\r\n\r\n", false,
       false},
      {"huge length does not wrap", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nx", false, false},
      {"head request", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", true, true},
      {"head request needs the head", "HTTP/1.1 200 OK\r\n", true, false},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, true},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, true},
      {"interim 100", "HTTP/1.1 100 Continue\r\n\r\n", false, true},
      {"interim 103", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", false, true},
      {"chunked ended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n", false, true},
      {"chunked open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n", false, false},
      {"chunked in any case", "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n0\r\n\r\n", false, true},
      {"chunked among others", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false, false},
      {"bad length falls to chunked", "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false, true},
      {"valid length wins over chunked", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false, false},
      {"no framing: until the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsome body", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_complete(answer(c.bytes, c.extra_total), c.head_request), c.complete) << c.name;
  }
}

}  // namespace
}  // namespace tevla::inspect
