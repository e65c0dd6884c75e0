// Finds the boundaries of HTTP/1.x messages in a byte stream without changing a byte: the ingress
// forwards the visitor's bytes as they came and only needs to know where each request head ends
// (to route and check it), where each message ends (keep-alive, one report per exchange) and
// what the response status was. Parsing is Boost.Beast's, except for response heads of the plain
// shape (plain_response_head.h), whose messages this class then frames itself; it keeps the head
// it saw.
//
// One framer follows one message at a time; `start_next` prepares it for the next message on the
// same connection. Not thread-safe; one per direction of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevla::relay {

struct PlainResponseHead;

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// A parsed request or response head; the fields in their order, names as received.
struct HttpHead {
  std::string method;  // requests only
  std::string target;  // requests only
  int status = 0;      // responses only
  int version = 11;    // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields;  // none when the framer keeps none

  // The first field of that name, compared without regard to ASCII case.
  std::optional<std::string_view> field(std::string_view name) const;
  // The field of that name when there is exactly one; nullopt for none or several.
  std::optional<std::string_view> sole_field(std::string_view name) const;
};

enum class FramingFault {
  None,
  HeadTooLarge,  // no complete head within kMaxHeadBytes
  // Not HTTP/1.x, or a framing error (bad length, bad chunk), or a request head another reader
  // could frame otherwise (codings not ending in chunked, a folded field line).
  Malformed,
};

struct FramingStep {
  std::size_t consumed = 0;       // bytes of the input that belong to the current message
  bool head_complete = false;     // this step ended the head: the consumed bytes are the head
  bool message_complete = false;  // the message ended with the consumed bytes
  FramingFault fault = FramingFault::None;
  std::string fault_text;
};

template <bool IsRequest>
class HttpFramer {
 public:
  // `keep_fields` false: head().fields stays empty (for a reader that needs only the framing
  // and the status line, which then allocates nothing per field).
  explicit HttpFramer(bool keep_fields = true);
  ~HttpFramer();
  HttpFramer(const HttpFramer&) = delete;
  HttpFramer& operator=(const HttpFramer&) = delete;

  // Consumes a prefix of `input`. While the head is incomplete it consumes nothing until the
  // whole head is in `input` (then exactly the head); afterwards it consumes body bytes.
  FramingStep feed(std::string_view input);

  // The peer ended its bytes: a message delimited by the end of the connection completes here;
  // a message cut short is Malformed. With no message begun, nothing happens.
  FramingStep feed_eof();

  bool head_done() const;
  bool message_begun() const;  // at least one byte of the current message was consumed
  // The head of the current message; valid once head_done().
  const HttpHead& head() const { return head_; }
  // The request asks to switch protocols (Connection: upgrade with an Upgrade field).
  bool upgrade_requested() const;
  bool keep_alive() const;

  // Prepares for the next message. `body_expected` false: the response carries no body whatever
  // its fields say (the answer to HEAD).
  void start_next(bool body_expected = true);

 private:
  class Parser;
  struct ParserSlot;
  void restart_head();
  bool beast_begun() const;

  // A response read by the plain scanner: its body is framed here, without Beast.
  enum class Plain : std::uint8_t { No, Length, ToEof, Done };
  FramingStep start_plain(const PlainResponseHead& plain);
  FramingStep feed_plain(std::string_view input);

  // Beast's parser cannot be reset: each message that needs it gets a fresh one, built in place
  // when first used, in the slot allocated once per framer.
  std::unique_ptr<ParserSlot> slot_;
  Parser& parser();
  const Parser& parser() const;
  HttpHead head_;
  bool keep_fields_ = true;
  bool begun_ = false;
  bool body_expected_ = true;
  Plain plain_ = Plain::No;
  std::uint64_t plain_remaining_ = 0;
  bool plain_keep_alive_ = false;
  bool plain_upgrade_ = false;
};

using RequestFramer = HttpFramer<true>;
using ResponseFramer = HttpFramer<false>;

}  // namespace tevla::relay
