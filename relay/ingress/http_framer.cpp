#include "relay/ingress/http_framer.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace tevla::relay {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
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
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    // Trailer fields of a chunked body arrive here too; only the head's are kept.
    if (!keep_fields_ || this->is_header_done()) return;
    head_.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  HttpHead& head_;
  bool keep_fields_;
};

template <bool IsRequest>
struct HttpFramer<IsRequest>::ParserSlot {
  std::optional<Parser> parser;
};

template <bool IsRequest>
typename HttpFramer<IsRequest>::Parser& HttpFramer<IsRequest>::parser() const {
  return *slot_->parser;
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
  slot_->parser.emplace(head_, keep_fields_);
  if (!body_expected_) parser().skip(true);
}

template <bool IsRequest>
FramingStep HttpFramer<IsRequest>::feed(std::string_view input) {
  FramingStep step;
  if (input.empty() || parser().is_done()) return step;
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
      if (step.consumed > 0) restart_head();
      return FramingStep{};
    }
  }
  if (ec) {
    step.fault = ec == http::error::header_limit ? FramingFault::HeadTooLarge : FramingFault::Malformed;
    step.fault_text = ec.message();
    step.consumed = 0;
    return step;
  }
  if (step.consumed > 0) begun_ = true;
  step.head_complete = !had_head && parser().is_header_done();
  step.message_complete = parser().is_done();
  return step;
}

template <bool IsRequest>
FramingStep HttpFramer<IsRequest>::feed_eof() {
  FramingStep step;
  if (!begun_ || parser().is_done()) return step;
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
  return parser().is_header_done();
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::message_begun() const {
  return begun_;
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::upgrade_requested() const {
  return parser().is_header_done() && parser().upgrade();
}

template <bool IsRequest>
bool HttpFramer<IsRequest>::keep_alive() const {
  return parser().is_header_done() && parser().keep_alive();
}

template class HttpFramer<true>;
template class HttpFramer<false>;

}  // namespace tevla::relay
