// libFuzzer target for the relay's visitor HTTP framing and the response-head rewrite behind it.
//
// The input is a byte stream of requests or responses plus a few choices (taken from its end):
// which direction, where the stream is cut into reads, which answers carry no body (HEAD), and
// which custom headers a tunnel sets. The stream is framed the way the ingress does it (append a
// read, feed, drop what was consumed, start the next message after a complete one) once in one
// piece and once in the chosen cuts. Beyond "no crash, no sanitizer report" it traps when
//   - a step consumes more than it was given, or a head step consumes more than the head;
//   - the cuts change what was found: message lengths, heads, where a fault or the end fell;
//   - a rewritten response head no longer reads as one complete head with the same status, or
//     does not carry exactly the custom headers for the names they replace;
//   - the plain response-head scanner takes a head that Beast's own parser reads differently.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/validate.h"
#include "relay/access/ascii_case.h"
#include "relay/access/header_rewrite.h"
#include "relay/ingress/http_framer.h"
#include "relay/ingress/plain_response_head.h"

namespace {

using tevla::relay::FramingFault;
using tevla::relay::FramingStep;
using tevla::relay::HttpHead;
using tevla::relay::ResponseHeader;

struct Message {
  std::string head_bytes;
  HttpHead head;
  std::size_t length = 0;  // head and body
  bool complete = false;
};

bool same_message(const Message& a, const Message& b) {
  return a.head_bytes == b.head_bytes && a.length == b.length && a.complete == b.complete &&
         a.head.method == b.head.method && a.head.target == b.head.target && a.head.status == b.head.status &&
         a.head.version == b.head.version && a.head.fields == b.head.fields;
}

struct Framing {
  std::vector<Message> messages;  // on a fault: the messages before the faulty one
  bool fault = false;
  bool raw = false;  // an upgrade: the rest is a byte pipe

  bool incomplete_tail() const { return !messages.empty() && !messages.back().complete; }

  // Beast may find a head or a chunk malformed before all of it has arrived: the stream in one
  // piece can fail where the same stream in pieces is still waiting for more. Either way no
  // more of it is forwarded; everything before that point must be the same.
  bool operator==(const Framing& other) const {
    if (raw != other.raw) return false;
    const Framing* faulty = fault ? this : &other;
    const Framing* waiting = fault ? &other : this;
    std::size_t count = waiting->messages.size();
    if (fault != other.fault) {
      if (!waiting->incomplete_tail() && !waiting->pending_bytes) return false;
      if (waiting->incomplete_tail()) --count;
    }
    if (faulty->messages.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!same_message(faulty->messages[i], waiting->messages[i])) return false;
    }
    return true;
  }

  bool pending_bytes = false;  // it ended with bytes that no step took (a head never completed)
};

// Cut sizes from a small generator seeded by the input, so that both runs are reproducible.
class Cuts {
 public:
  Cuts(std::uint32_t seed, std::size_t largest) : state_(seed | 1), largest_(largest) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % largest_;
  }

 private:
  std::uint32_t state_;
  std::size_t largest_;
};

template <bool IsRequest>
Framing frame(std::string_view stream, Cuts* cuts, std::uint32_t headless_mask) {
  Framing out;
  tevla::relay::HttpFramer<IsRequest> framer;
  std::string buffer;
  std::size_t at = 0;
  bool fresh = true;
  auto begin_message = [&] {
    // Only answers can be bodiless (the answer to HEAD); the mask picks which ones.
    const bool body = IsRequest || !((headless_mask >> (out.messages.size() % 32)) & 1);
    framer.start_next(body);
    out.messages.emplace_back();
    fresh = false;
  };
  while (at < stream.size()) {
    const std::size_t piece = cuts ? std::min(cuts->next(), stream.size() - at) : stream.size() - at;
    buffer.append(stream.substr(at, piece));
    at += piece;
    while (!buffer.empty()) {
      if (fresh) begin_message();
      Message& current = out.messages.back();
      const bool had_head = framer.head_done();
      const FramingStep step = framer.feed(buffer);
      if (step.consumed > buffer.size()) __builtin_trap();
      if (step.fault != FramingFault::None) {
        if (step.fault_text.empty()) __builtin_trap();
        out.fault = true;
        out.messages.pop_back();
        return out;
      }
      if (step.consumed == 0) break;
      if (!had_head && !step.head_complete) __builtin_trap();  // a head is taken whole or not at all
      if (step.head_complete) {
        current.head_bytes = buffer.substr(0, step.consumed);
        current.head = framer.head();
      }
      current.length += step.consumed;
      buffer.erase(0, step.consumed);
      if (step.message_complete) {
        current.complete = true;
        fresh = true;
        if (IsRequest && framer.upgrade_requested()) {
          out.raw = true;
          return out;
        }
        if (!IsRequest && current.head.status == 101) {
          out.raw = true;
          return out;
        }
      }
    }
  }
  out.pending_bytes = !buffer.empty();
  if (!fresh) {
    const FramingStep step = framer.feed_eof();
    if (step.fault != FramingFault::None) {
      out.fault = true;
      out.messages.pop_back();
      return out;
    } else if (step.message_complete) {
      out.messages.back().complete = true;
    }
  }
  // A message that never consumed a byte is no message.
  if (!out.messages.empty() && out.messages.back().length == 0 && !out.messages.back().complete) {
    out.messages.pop_back();
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The custom headers a tunnel may set: names and values that pass the header rule, trimmed as the
// client sends them, never the framing fields (the relay refuses those).
std::vector<ResponseHeader> custom_headers(FuzzedDataProvider& choices) {
  std::vector<ResponseHeader> headers;
  const int count = choices.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < count; ++i) {
    std::string name(trim(choices.ConsumeRandomLengthString(24)));
    std::string value(trim(choices.ConsumeRandomLengthString(40)));
    if (!tevla::validate_header_rule(name, value).ok()) continue;
    if (tevla::relay::ascii_iequals(name, "content-length") || tevla::relay::ascii_iequals(name, "transfer-encoding")) {
      continue;
    }
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

void check_rewrite(const Message& message, const std::vector<ResponseHeader>& headers) {
  std::string rewritten = message.head_bytes;
  tevla::relay::set_response_headers(rewritten, headers);
  tevla::relay::ResponseFramer again;
  const FramingStep step = again.feed(rewritten);
  if (step.fault != FramingFault::None || !step.head_complete || step.consumed != rewritten.size()) __builtin_trap();
  if (again.head().status != message.head.status) __builtin_trap();
  for (const auto& [name, unused] : headers) {
    std::vector<std::string> expected;
    for (const auto& [custom_name, custom_value] : headers) {
      if (tevla::relay::ascii_iequals(custom_name, name)) expected.emplace_back(trim(custom_value));
    }
    std::vector<std::string> found;
    for (const auto& [field_name, field_value] : again.head().fields) {
      if (tevla::relay::ascii_iequals(field_name, name)) found.push_back(field_value);
    }
    if (found != expected) __builtin_trap();
  }
  // Every field of another name is still there, in its order.
  std::vector<std::pair<std::string, std::string>> kept_before, kept_after;
  auto is_custom = [&](const std::string& field) {
    for (const auto& header : headers) {
      if (tevla::relay::ascii_iequals(header.first, field)) return true;
    }
    return false;
  };
  for (const auto& field : message.head.fields) {
    if (!is_custom(field.first)) kept_before.push_back(field);
  }
  for (const auto& field : again.head().fields) {
    if (!is_custom(field.first)) kept_after.push_back(field);
  }
  if (kept_before != kept_after) __builtin_trap();
}

// Where the scanner takes the head at the start of `stream`, Beast alone must take the same bytes
// as a head without fault, with the same status, version, fields, length and connection tokens.
void check_plain_scan(std::string_view stream) {
  namespace http = boost::beast::http;
  std::vector<std::pair<std::string, std::string>> fields;
  const auto plain = tevla::relay::scan_plain_response_head(stream, tevla::relay::kMaxHeadBytes, &fields);
  if (!plain) return;
  http::response_parser<http::empty_body> parser;
  // As the framer's own parser: bodies stream through, so no length is too large.
  parser.header_limit(static_cast<std::uint32_t>(tevla::relay::kMaxHeadBytes));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  const std::size_t consumed = parser.put(boost::asio::buffer(stream.data(), plain->size), ec);
  if (ec || consumed != plain->size || !parser.is_header_done()) __builtin_trap();
  if (parser.get().result_int() != static_cast<unsigned>(plain->status)) __builtin_trap();
  if (static_cast<int>(parser.get().version()) != plain->version) __builtin_trap();
  if (parser.upgrade() != plain->connection_upgrade) __builtin_trap();
  if (parser.content_length().has_value() != plain->content_length.has_value()) __builtin_trap();
  if (plain->content_length && *parser.content_length() != *plain->content_length) __builtin_trap();
  // Beast's container keeps fields of one name together, each name's in their order.
  std::vector<std::pair<std::string, std::string>> beast_fields;
  for (const auto& field : parser.get()) beast_fields.emplace_back(field.name_string(), field.value());
  auto by_name = [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) { return tevla::ascii_lower(x) < tevla::ascii_lower(y); });
  };
  std::stable_sort(fields.begin(), fields.end(), by_name);
  std::stable_sort(beast_fields.begin(), beast_fields.end(), by_name);
  if (fields != beast_fields) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider choices(data, size);
  const bool requests = choices.ConsumeBool();
  const std::uint32_t seed = choices.ConsumeIntegral<std::uint32_t>();
  const std::size_t largest_cut = choices.ConsumeIntegralInRange<std::size_t>(1, 512);
  const std::uint32_t headless_mask = choices.ConsumeIntegral<std::uint32_t>();
  const std::vector<ResponseHeader> headers = custom_headers(choices);
  const std::string stream = choices.ConsumeRemainingBytesAsString();

  if (requests) {
    const Framing whole = frame<true>(stream, nullptr, 0);
    Cuts cuts(seed, largest_cut);
    if (!(frame<true>(stream, &cuts, 0) == whole)) __builtin_trap();
  } else {
    check_plain_scan(stream);
    const Framing whole = frame<false>(stream, nullptr, headless_mask);
    Cuts cuts(seed, largest_cut);
    if (!(frame<false>(stream, &cuts, headless_mask) == whole)) __builtin_trap();
    for (const Message& message : whole.messages) {
      if (!message.head_bytes.empty()) check_rewrite(message, headers);
    }
  }
  return 0;
}
