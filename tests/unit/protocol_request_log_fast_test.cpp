// The RequestLog shortcut: it writes what the general writer writes, reads that back exactly, and
// leaves every other spelling to the general reader, whose answer (value or error) decode_message
// still gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/protocol/message.h"
#include "common/protocol/request_log_fast.h"

namespace tevla::protocol {
namespace {

// Holds append_request_log and read_written_request_log against serialize_message and
// decode_message. The writer is compared with literal texts that the general writer must match
// too. The reader returns an optional: it must hold a value for plain written text and be empty
// for the rest, whether that text is valid in another spelling or wrong. The last test therefore
// runs decode_message on each declined text to see that the fallback still gives the right value
// or error.
TEST(RequestLogShortcut, WritesTheGeneralWritersText) {
  const std::vector<std::pair<RequestLog, std::string>> cases = {
      {{"GET", "/", 200, 12}, R"({"RequestLog":{"method":"GET","path":"/","status_code":200,"latency_ms":12}})"},
      {{"", "", 0, 0}, R"({"RequestLog":{"method":"","path":"","status_code":0,"latency_ms":0}})"},
      {{"M\\", "/a\"b\\c\n\r\t\b\f\x01\x1f\x7f\xc3\xa9", 65535, 18446744073709551615ull},
       "{\"RequestLog\":{\"method\":\"M\\\\\",\"path\":\"/a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\xc3\xa9\","
       "\"status_code\":65535,\"latency_ms\":18446744073709551615}}"},
  };
  for (const auto& [log, text] : cases) {
    // Starts fresh for each row because append_request_log adds to the string it is given; a
    // shared one would still hold the previous row's text.
    std::string written;
    append_request_log(written, log);
    EXPECT_EQ(written, text);
    EXPECT_EQ(serialize_message(log), text);
  }
}

TEST(RequestLogShortcut, ReadsBackWhatTheWriterWrites) {
  // None of these texts holds a character the writer escapes. A quote or backslash in the path
  // would be written with an escape, and the shortcut declines those. DEL and UTF-8 are written
  // raw, so they may appear here.
  const std::vector<RequestLog> logs = {
      {"GET", "/", 200, 12},
      {"", "", 0, 0},
      {"PROPFIND", "/caf\xc3\xa9/\xf0\x9f\x98\x80?q=1&r=%20", 65535, 18446744073709551615ull},
      {"POST", "/a'b<c>~\x7f", 404, 1000000},
  };
  for (const RequestLog& log : logs) {
    const std::string bytes = serialize_message(log);
    const auto fast = read_written_request_log(bytes);
    // Has to be ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(fast.has_value()) << bytes;
    EXPECT_EQ(*fast, log) << bytes;
    auto decoded = decode_message(bytes);
    ASSERT_TRUE(decoded.ok()) << bytes;
    EXPECT_EQ(*decoded, Message(log));
  }
}

TEST(RequestLogShortcut, LeavesOtherSpellingsToTheGeneralReader) {
  struct Case {
    std::string bytes;
    std::optional<RequestLog> value;  // what decode_message gives; none: an error containing `error`
    std::string error;
  };
  // Some rows differ from the written form by a single detail: an escape, a newline at the end,
  // another key order or the array form. The number rows sit just past a bound or break the digit
  // form: 65536 is one above the largest status_code, 18446744073709551616 one above the largest
  // latency_ms, and 065 has a leading zero.
  const std::vector<Case> cases = {
      // Escapes the writer writes: the general reader takes them.
      {R"({"RequestLog":{"method":"GET","path":"/a\"b\\c\n","status_code":200,"latency_ms":1}})",
       RequestLog{"GET", "/a\"b\\c\n", 200, 1}, ""},
      {R"({"RequestLog":{"method":"G\u0045T","path":"/","status_code":200,"latency_ms":1}})",
       RequestLog{"GET", "/", 200, 1}, ""},
      {"{\"RequestLog\":{\"method\":\"GET\",\"path\":\"/\",\"status_code\":200,\"latency_ms\":1}}\n",
       RequestLog{"GET", "/", 200, 1}, ""},
      {R"({"RequestLog":{"path":"/","method":"GET","latency_ms":1,"status_code":200}})",
       RequestLog{"GET", "/", 200, 1}, ""},
      {R"({"RequestLog":["GET","/",200,1]})", RequestLog{"GET", "/", 200, 1}, ""},
      // What neither takes.
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":065,"latency_ms":1}})", std::nullopt,
       "invalid number"},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":65536,"latency_ms":1}})", std::nullopt, ""},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":200,"latency_ms":18446744073709551616}})",
       std::nullopt, ""},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":-1,"latency_ms":1}})", std::nullopt, ""},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":2e2,"latency_ms":1}})", std::nullopt, ""},
      {"{\"RequestLog\":{\"method\":\"GET\",\"path\":\"/\xc3\",\"status_code\":200,\"latency_ms\":1}}",
       std::nullopt, "invalid unicode code point"},
      {"{\"RequestLog\":{\"method\":\"GET\",\"path\":\"/\t\",\"status_code\":200,\"latency_ms\":1}}",
       std::nullopt, "control character"},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":200,"latency_ms":1}}})", std::nullopt,
       "trailing characters"},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":200,"latency_ms":1})", std::nullopt, "EOF"},
      {R"({"RequestLog":{"method":"GET","path":"/","status_code":200})", std::nullopt, "missing field `latency_ms`"},
      {R"({"RequestLog":{"method":"GET)", std::nullopt, "EOF"},
  };
  for (const Case& c : cases) {
    // Expected for valid and invalid rows alike: an empty result means only that the shortcut does
    // not apply, and decode_message settles which of the two it is.
    EXPECT_FALSE(read_written_request_log(c.bytes).has_value()) << c.bytes;
    auto decoded = decode_message(c.bytes);
    if (c.value) {
      ASSERT_TRUE(decoded.ok()) << c.bytes << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, Message(*c.value)) << c.bytes;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.bytes;
      // Checks a fragment of the message, so the rows need not repeat its exact column.
      EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
          << c.bytes << ": " << decoded.error().message();
      EXPECT_NE(decoded.error().message().find(" at line 1 column "), std::string::npos) << decoded.error().message();
    }
  }
}

}  // namespace
}  // namespace tevla::protocol
