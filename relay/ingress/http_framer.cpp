#include "relay/ingress/http_framer.h"

#include "common/ascii_case.h"
#include "relay/ingress/plain_response_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace tevla::relay {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> HttpHead::sole_field(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : fields) {
    if (!ascii_iequals(key, name)) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

// Records the head into the owner's HttpHead and discards body bytes (they are forwarded by
// the caller from its own buffer).
template <bool IsRequest>
class HttpFramer<IsRequest>::Parser : public http::basic_parser<IsRequest> {
 public:
  Parser(HttpHead& head, bool keep_fields) : head_(head), keep_fields_(keep_fields) {
    this->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    this->body_limit(boost::none);
    this->eager(false);
  }

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = version;
  }
  void on_response_impl(int code, string_view, int version, error_code&) override {
    head_.status = code;
    head_.version = version;
  }
  void on_field_impl(http::field field, string_view name, string_view value, error_code&) override {
    // Trailer fields of a chunked body arrive here too; only the head's are kept.
    if (this->is_header_done()) return;
    if (field == http::field::transfer_encoding) coded_ = true;
    if (!keep_fields_) return;
    head_.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    // A request whose codings do not end in chunked has no length a recipient can agree on
    // (Beast reads it as bodiless, a local service may read a body), nor has an HTTP/1.0 request
    // with codings, which HTTP/1.0 does not know (Beast reads chunks, a local service may read
    // none): the bytes are forwarded as they came, so such a request cannot be passed on.
    if (IsRequest && coded_ && (!this->chunked() || head_.version < 11)) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  HttpHead& head_;
  bool keep_fields_;
  bool coded_ = false;  // the head has a Transfer-Encoding field
};

namespace {

// A field line that continues the one before it (obsolete line folding): Beast joins it to that
// field, while a local service may read it as a field of its own.
bool has_folded_line(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

}  // namespace

template <bool IsRequest>
struct HttpFramer<IsRequest>::ParserSlot {
  std::optional<Parser> parser;
};

template <bool IsRequest>
typename HttpFramer<IsRequest>::Parser& HttpFramer<IsRequest>::parser() {
  if (!slot_->parser) {
    slot_->parser.emplace(head_, keep_fields_);
    if (!body_expected_) slot_->parser->skip(true);
  }
  return *slot_->parser;
}

template <bool IsRequest>
const typename HttpFramer<IsRequest>::Parser& HttpFramer<IsRequest>::parser() const {
  return *slot_->parser;
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::beast_begun() const {
  return slot_->parser.has_value();
}

template <bool IsRequest>
HttpFramer<IsRequest>::HttpFramer(bool keep_fields) : slot_(std::make_unique<ParserSlot>()), keep_fields_(keep_fields) {
  start_next();
}

template <bool IsRequest>
HttpFramer<IsRequest>::~HttpFramer() = default;

template <bool IsRequest>
void HttpFramer<IsRequest>::start_next(bool body_expected) {
  begun_ = false;
  body_expected_ = body_expected;
  restart_head();
}

template <bool IsRequest>
void HttpFramer<IsRequest>::restart_head() {
  // Cleared, not replaced: on a keep-alive connection the next head reuses the field list.
  head_.method.clear();
  head_.target.clear();
  head_.status = 0;
  head_.version = 11;
  head_.fields.clear();
  slot_->parser.reset();
  plain_ = Plain::No;
}

template <bool IsRequest>
FramingStep HttpFramer<IsRequest>::start_plain(const PlainResponseHead& plain) {
  head_.status = plain.status;
  head_.version = plain.version;
  begun_ = true;
  plain_upgrade_ = plain.connection_upgrade;
  plain_keep_alive_ = plain.version >= 11 ? !plain.connection_close : plain.connection_keep_alive;
  // Bodiless whatever the fields say: the answer to HEAD, 1xx, 204 and 304.
  if (!body_expected_ || plain.status / 100 == 1 || plain.status == 204 || plain.status == 304) {
    plain_ = Plain::Done;
  } else if (plain.content_length) {
    plain_remaining_ = *plain.content_length;
    plain_ = plain_remaining_ > 0 ? Plain::Length : Plain::Done;
  } else {
    plain_ = Plain::ToEof;
    plain_keep_alive_ = false;
  }
  FramingStep step;
  step.consumed = plain.size;
  step.head_complete = true;
  step.message_complete = plain_ == Plain::Done;
  return step;
}

template <bool IsRequest>
FramingStep HttpFramer<IsRequest>::feed_plain(std::string_view input) {
  FramingStep step;
  if (plain_ == Plain::Length) {
    const std::uint64_t taken = std::min<std::uint64_t>(plain_remaining_, input.size());
    plain_remaining_ -= taken;
    step.consumed = static_cast<std::size_t>(taken);
    if (plain_remaining_ == 0) plain_ = Plain::Done;
  } else if (plain_ == Plain::ToEof) {
    step.consumed = input.size();
  }
  step.message_complete = plain_ == Plain::Done && step.consumed > 0;
  return step;
}

template <bool IsRequest>
FramingStep HttpFramer<IsRequest>::feed(std::string_view input) {
  FramingStep step;
  if (input.empty()) return step;
  if constexpr (!IsRequest) {
    if (plain_ != Plain::No) return feed_plain(input);
    if (!beast_begun()) {
      if (auto plain = scan_plain_response_head(input, kMaxHeadBytes, keep_fields_ ? &head_.fields : nullptr)) {
        return start_plain(*plain);
      }
      head_.fields.clear();  // what the scan took before it declined
    }
  }
  if (parser().is_done()) return step;
  const bool had_head = parser().is_header_done();
  if (had_head) parser().eager(true);
  error_code ec;
  step.consumed = parser().put(boost::asio::const_buffer(input.data(), input.size()), ec);
  if (ec == http::error::need_more) {
    ec = {};
    if (!had_head && input.size() > kMaxHeadBytes) {
      step.fault = FramingFault::HeadTooLarge;
      step.fault_text = "request head too large";
      return step;
    }
    if (!had_head) {
      // Beast takes a head line by line, but callers hand the whole head again once more of it
      // has come: the parser starts over then, and a head is consumed whole or not at all.
      // (A response head starts over in the plain scanner, which may take it once it is whole.)
      if (step.consumed > 0 || !IsRequest) restart_head();
      return FramingStep{};
    }
    // In a chunked body Beast waits for a whole chunk line, or for the whole trailer section:
    // one longer than a head may be is not waited for, as the caller holds its bytes meanwhile.
    if (step.consumed == 0 && input.size() > kMaxHeadBytes) {
      step.fault = FramingFault::Malformed;
      step.fault_text = "chunk line or trailer section too long";
      return step;
    }
  }
  if (ec) {
    step.fault = ec == http::error::header_limit ? FramingFault::HeadTooLarge : FramingFault::Malformed;
    step.fault_text = ec.message();
    step.consumed = 0;
    return step;
  }
  step.head_complete = !had_head && parser().is_header_done();
  if (IsRequest && step.head_complete && has_folded_line(input.substr(0, step.consumed))) {
    // Forwarded as they came, folded lines would be read otherwise behind the relay.
    step.fault = FramingFault::Malformed;
    step.fault_text = "obsolete line folding";
    step.consumed = 0;
    step.head_complete = false;
    return step;
  }
  if (step.consumed > 0) begun_ = true;
  step.message_complete = parser().is_done();
  return step;
}

template <bool IsRequest>
FramingStep HttpFramer<IsRequest>::feed_eof() {
  FramingStep step;
  if (!begun_) return step;
  if (plain_ != Plain::No) {
    if (plain_ == Plain::Length) {
      step.fault = FramingFault::Malformed;
      step.fault_text = make_error_code(http::error::partial_message).message();
    } else if (plain_ == Plain::ToEof) {
      plain_ = Plain::Done;
      step.message_complete = true;
    }
    return step;
  }
  if (parser().is_done()) return step;
  error_code ec;
  parser().put_eof(ec);
  if (ec) {
    step.fault = FramingFault::Malformed;
    step.fault_text = ec.message();
    return step;
  }
  step.message_complete = parser().is_done();
  return step;
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::head_done() const {
  if (plain_ != Plain::No) return true;
  return beast_begun() && parser().is_header_done();
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::message_begun() const {
  return begun_;
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::upgrade_requested() const {
  if (plain_ != Plain::No) return plain_upgrade_;
  return head_done() && parser().upgrade();
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::keep_alive() const {
  if (plain_ != Plain::No) return plain_keep_alive_;
  return head_done() && parser().keep_alive();
}

template class HttpFramer<true>;
template class HttpFramer<false>;

}  // namespace tevla::relay
