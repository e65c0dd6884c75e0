/*
 * Appends JSON text to one output string, placing commas from a stack with one flag per open
 * container that tells whether it already has an item. Values call before_value first; key()
 * writes its own comma and marks the next value as needing none. Begin and end calls must pair up,
 * and a key needs an open object.
 */
#include "common/json/writer.h"

#include "common/decimal.h"

namespace tevla::json {

namespace {

bool needs_escape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

}  // namespace

void append_escaped_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs that need no escape go in whole: a byte at a time costs a capacity check each.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    // The next run starts after the escaped byte, which is written separately below.
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// At the top level the stack is empty and no comma is written.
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
  // Uncovers the parent's flag, which before_value set when this object began.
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
  append_decimal(out_, value);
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
