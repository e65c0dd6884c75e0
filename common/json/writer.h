// Compact JSON writer: appends values to a caller's byte buffer with no whitespace at all.
// Strings are escaped minimally: `"` and `\` with a backslash; backspace, form feed, line feed,
// carriage return and tab as \b \f \n \r \t; other bytes below 0x20 as \u00XX (lower-case hex);
// every other byte, DEL and non-ASCII included, as it is. Texts are expected to be UTF-8.
//
// The writer borrows the buffer, which must outlive it. Callers nest begin/end calls correctly;
// the writer places the commas and colons. Writing never fails. Not thread-safe.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tevla::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  // The key of the next member; the member's value follows with one of the value calls.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);
  void null();

 private:
  void before_value();

  std::string& out_;
  // One entry per open container: whether a member or element was written in it yet. Inline
  // for the depths written here, so a small message allocates nothing beside its text.
  boost::container::small_vector<bool, 8> has_items_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal, escaped as described above.
void append_escaped_string(std::string& out, std::string_view text);

}  // namespace tevla::json
