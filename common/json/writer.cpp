#include "common/json/writer.h"

#include <fmt/format.h>

namespace tevla::json {

void append_escaped_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::key(std::string_view name) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  append_escaped_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::end_object() {
  has_items_.pop_back();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  has_items_.pop_back();
  out_ += ']';
}

void Writer::string(std::string_view text) {
  before_value();
  append_escaped_string(out_, text);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace tevla::json
