/*
 * Holds the framer's reading of response heads against that of Beast's own parser, to show that
 * the scanner's path changes no result. read_with_framer and read_with_beast fill a HeadReading
 * from the same bytes, and the tests compare the two whole. The framer's result does not tell
 * which path produced it, so scanned asks the scanner directly whether it takes a head.
 */
#include "relay/ingress/plain_response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii_case.h"
#include "relay/ingress/http_framer.h"

namespace tevla::relay {
namespace {

namespace http = boost::beast::http;

// What a reader of one response head learns: from the framer (which takes the plain scanner's
// path where it can) or from Beast's own parser alone, the reference.
struct HeadReading {
  // The kind of fault is not compared, as the two parsers have different error types. After a
  // fault or on an incomplete head the other members keep their defaults in both readers, so the
  // comparison still works.
  bool fault = false;
  std::size_t consumed = 0;
  bool head_complete = false, message_complete = false;
  int status = 0, version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool keep_alive = false, upgrade = false;

  bool operator==(const HeadReading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HeadReading& r) {
  out << "fault " << r.fault << " consumed " << r.consumed << " head " << r.head_complete << " message "
      << r.message_complete << " status " << r.status << " version " << r.version << " keep-alive " << r.keep_alive
      << " upgrade " << r.upgrade << " fields";
  for (const auto& [name, value] : r.fields) out << " [" << name << ": " << value << "]";
  return out;
}

// Puts both readers' fields into one comparable order. The sort must be stable to keep the order
// within a name: Set-Cookie a=1, Vary x, set-cookie b=2 becomes Set-Cookie a=1, set-cookie b=2,
// Vary x.
void group_by_name(std::vector<std::pair<std::string, std::string>>& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
  });
}

HeadReading read_with_framer(const std::string& bytes, bool body_expected) {
  ResponseFramer framer;
  framer.start_next(body_expected);
  const FramingStep step = framer.feed(bytes);
  HeadReading r;
  r.fault = step.fault != FramingFault::None;
  if (r.fault || !step.head_complete) return r;
  r.consumed = step.consumed;
  r.head_complete = true;
  r.message_complete = step.message_complete;
  r.status = framer.head().status;
  r.version = framer.head().version;
  r.fields = framer.head().fields;
  group_by_name(r.fields);
  r.keep_alive = framer.keep_alive();
  r.upgrade = framer.upgrade_requested();
  return r;
}

HeadReading read_with_beast(const std::string& bytes, bool body_expected) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  // Beast limits the body by default and would refuse a head that announces a longer one; here the
  // announced length alone must not be a fault.
  parser.body_limit(boost::none);
  // Without eager parsing put stops after the head, so consumed is the head's length and can be
  // compared with the framer's.
  parser.eager(false);
  if (!body_expected) parser.skip(true);
  boost::beast::error_code ec;
  HeadReading r;
  const std::size_t consumed = parser.put(boost::asio::buffer(bytes), ec);
  // Beast reports missing bytes as an error, but more input could still complete the head, so this
  // is no fault.
  if (ec == http::error::need_more) return r;
  r.fault = static_cast<bool>(ec);
  if (r.fault) return r;
  r.consumed = consumed;
  r.head_complete = parser.is_header_done();
  r.message_complete = parser.is_done();
  r.status = parser.get().result_int();
  r.version = static_cast<int>(parser.get().version());
  // Beast's container keeps the fields of one name together, each name's in their order; the
  // framer keeps them as they came.
  for (const auto& field : parser.get()) r.fields.emplace_back(field.name_string(), field.value());
  group_by_name(r.fields);
  r.keep_alive = parser.keep_alive();
  r.upgrade = parser.upgrade();
  return r;
}

bool scanned(const std::string& bytes) {
  // The fields are thrown away, as just the verdict counts: an empty optional means the scanner
  // leaves the head to Beast.
  std::vector<std::pair<std::string, std::string>> fields;
  return scan_plain_response_head(bytes, kMaxHeadBytes, &fields).has_value();
}

TEST(PlainResponseHead, CommonHeadsReadAsBeastReadsThem) {
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Thu, 17 Dec 2026 19:00:00 GMT\r\n"
      "Content-Type: text/plain\r\nContent-Length: 100\r\nLast-Modified: Thu, 17 Dec 2026 18:00:00 GMT\r\n"
      "Connection: keep-alive\r\nETag: \"6a1b-64\"\r\nAccept-Ranges: bytes\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n",                                      // to the end of the connection
      "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n",                 // 1.0 without keep-alive: closes
      "HTTP/1.1 200 OK\r\nConnection: te, CLOSE\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n",        // bodiless whatever it says
      "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
      "HTTP/1.1 200 \r\nX-Empty:\r\nX-Spaces: \t a b \t\r\nContent-Length: 007\r\n\r\n",
      "HTTP/1.1 500 Internal Server Error\r\nSet-Cookie: a=b; Path=/; HttpOnly\r\nContent-Length: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nVary: x\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    EXPECT_TRUE(scanned(head));
    // The mode shows in message_complete: with Content-Length: 100 the message is still open after
    // its head, but complete when no body is expected.
    for (bool body : {true, false}) {
      const HeadReading beast = read_with_beast(head, body);
      // Makes sure the reference did read the head; two default readings would compare equal as
      // well.
      ASSERT_TRUE(beast.head_complete);
      EXPECT_EQ(read_with_framer(head, body), beast);
      // A head that is not all there yet is not taken, by either.
      EXPECT_EQ(read_with_framer(head.substr(0, head.size() - 1), body), HeadReading{});
    }
  }
}

TEST(PlainResponseHead, DeclinesWhatBeastMustJudge) {
  // Declining is not refusing: the chunked head is valid and just goes to Beast. Others are
  // faulty, such as the length that does not fit in 64 bits.
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close,,\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\n\r\n",
      "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
      "HTTP/1.1 200 OK\r\nX-Bin: caf\xc3\xa9\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n",
      "HTTP/1.1 200\r\n\r\n",
      "HTTP/1.1 099 Odd\r\n\r\n",
      "HTTP/2.0 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(scanned(head));
    // Once the scanner declines, the framer must still give Beast's answer, be it a reading, a
    // fault or, for the last head with its blank line missing, nothing yet.
    EXPECT_EQ(read_with_framer(head, true), read_with_beast(head, true));
  }
}

// Every head one edit away from a common one: wherever the scanner takes it, the framer must read
// it exactly as Beast alone does (same fault or none, same fields, framing and connection).
TEST(PlainResponseHead, AgreesWithBeastOnEditedHeads) {
  const std::string base =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\nConnection: keep-alive, Upgrade\r\n"
      "X-Note: a\tb\r\n\r\n";
  // The length 19 is given because the first byte is NUL, at which a plain literal would end and
  // leave an empty string.
  const std::string bytes = std::string("\0\t\n\r :,;\"-05aAzZ\x7f\x80\xff", 19) + "HTTP/1.0Content-LengthTransfer";
  std::size_t taken = 0;
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (char b : bytes) {
      // Replaces, inserts before or removes, at 110 positions with 49 bytes: 16170 heads, read
      // with and without a body. The removal does not use b, so it recurs for each byte.
      for (int edit = 0; edit < 3; ++edit) {
        std::string head = base;
        if (edit == 0) head[at] = b;
        if (edit == 1) head.insert(at, 1, b);
        if (edit == 2) head.erase(at, 1);
        if (scanned(head)) ++taken;
        for (bool body : {true, false}) {
          const HeadReading beast = read_with_beast(head, body);
          const HeadReading ours = read_with_framer(head, body);
          // The byte is printed as a number because several choices are not printable, and through
          // unsigned char because \xff would show as -1 where char is signed.
          ASSERT_EQ(ours, beast) << "edit " << edit << " at " << at << " byte " << int(static_cast<unsigned char>(b))
                                 << "\n" << head;
        }
      }
    }
  }
  EXPECT_GT(taken, 1000u);  // the scanner's own path was exercised, not only Beast's
}

}  // namespace
}  // namespace tevla::relay
