// Pull reader over one complete JSON text held in memory: the lexical layer under the typed
// readers of common/json/decode.h. It knows the line and column of every byte, keeps the first
// failure it meets, and reads strings (escapes resolved, UTF-8 checked), numbers, literals, and
// whole values it is told to skip.
//
// Positions follow one rule: the line is 1 plus the line feeds before a byte offset, the column is
// the number of bytes between the last line feed and that offset. `position()` uses the offset of the
// next unread byte (so it names the last byte consumed); `peek_position()` uses one past it (so it
// names the byte about to be read).
//
// A Reader borrows its input, which must outlive it. Not thread-safe; one reader per decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevla::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

// A decoding failure. `line` stays 0 while the failure is unplaced: the typed reader that gave up
// places it where the reader stopped (see Reader::place_error).
struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool placed() const { return line != 0; }
  // "message at line L column C", or the bare message while unplaced.
  std::string text() const;
};

// The reader's standard messages.
namespace message {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace message

// A JSON number as read: an unsigned integer, a negative integer, or anything else as a double
// (fractions, exponents, integers too large for 64 bits, and minus zero).
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;

  // How an invalid-type or invalid-value error names it: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips spaces, tabs, line feeds and carriage returns, then returns the next byte unconsumed.
  std::optional<char> peek_past_whitespace();
  std::optional<char> peek() const;
  // Consumes one byte; nothing at the end.
  void eat() {
    if (index_ < input_.size()) ++index_;
  }
  std::optional<char> next();
  std::size_t offset() const { return index_; }

  Position position() const { return position_of(index_); }
  Position peek_position() const { return position_of(index_ < input_.size() ? index_ + 1 : index_); }

  // Failures: the first one is kept and later ones are dropped, so a typed reader that gave up may
  // still step over the rest of its value. Each returns false so callers can `return r.fail(...)`.
  bool fail(std::string_view message);          // placed at position()
  bool fail_at_peek(std::string_view message);  // placed at peek_position()
  bool fail_unplaced(std::string message);
  // Gives an unplaced failure the current position().
  void place_error();
  bool failed() const { return failed_; }
  const DecodeError& error() const { return error_; }

  // After an eaten opening quote: reads up to and including the closing quote into `out`
  // (escapes resolved); the text must be valid UTF-8.
  bool read_string_body(std::string& out);
  // The same without keeping the text and without the UTF-8 check.
  bool skip_string_body();
  // After an eaten first letter: the rest of `null`, `true` or `false`.
  bool expect_literal_rest(std::string_view rest);
  // A number whose sign (if any) was eaten: `positive` tells which.
  bool read_number(bool positive, Number& out);
  // Checks and skips one whole value of any kind, however deeply nested (no recursion).
  bool skip_value();

  // Nesting guard for the typed readers: fails with "recursion limit exceeded" past 127 levels.
  bool enter_nested();
  void leave_nested() { ++remaining_depth_; }

 private:
  Position position_of(std::size_t index) const;
  bool fail_at(Position where, std::string_view message);
  bool read_hex_escape(std::uint16_t& out);
  bool read_escape(std::string* out);
  bool scan_string(std::string* out);
  bool scan_number(bool positive, Number* out);

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  bool failed_ = false;
  DecodeError error_;
};

}  // namespace tevla::json
