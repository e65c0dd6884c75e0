/*
 * Scans JSON text through a single index that only moves forward, returning false and holding an
 * error once something is wrong. Strings and numbers each have one scanner shared by reading and
 * skipping, where a null output pointer means check the syntax but keep nothing. The opening
 * quote, the minus sign or the first letter of a literal is already eaten when the matching
 * routine starts. Line and column are derived from the index only when an error needs them.
 */
#include "common/json/reader.h"

#include "common/json/utf8.h"
#include "common/utf8.h"

#include <fmt/format.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tevla::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit; read_hex_escape tests for that before shifting
// the value in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Locale-independent text to double; the process locale may use a decimal comma.
double parse_double(const std::string& text) {
  // Built on the first call and reused by later ones.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::string DecodeError::text() const {
  if (!placed()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Negative: return fmt::format("integer `{}`", negative_value);
    case Kind::Float: break;
  }
  // Shortest text that reads back as the same double, without exponent, always with a decimal point.
  char buffer[400];
  // Fixed notation can need over 300 characters, as 1e300 does, hence the large buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, float_value, std::chars_format::fixed);
  std::string digits = ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", float_value);
  // The double 5 prints as `5`, so `.0` is added to tell it from an integer.
  if (digits.find('.') == std::string::npos) digits += ".0";
  return fmt::format("floating point `{}`", digits);
}

std::optional<char> Reader::peek_past_whitespace() {
  while (index_ < input_.size()) {
    const char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

std::optional<char> Reader::peek() const {
  if (index_ < input_.size()) return input_[index_];
  return std::nullopt;
}

std::optional<char> Reader::next() {
  if (index_ < input_.size()) return input_[index_++];
  return std::nullopt;
}

Position Reader::position_of(std::size_t index) const {
  Position p{1, 0};
  for (std::size_t i = 0; i < index; ++i) {
    if (input_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

bool Reader::fail_at(Position where, std::string_view message) {
  if (!failed_) {
    error_ = DecodeError{std::string(message), where.line, where.column};
    failed_ = true;
  }
  return false;
}

// Positions cost a pass over the input, so none is computed once a failure is held.
bool Reader::fail(std::string_view message) { return failed_ ? false : fail_at(position(), message); }

bool Reader::fail_at_peek(std::string_view message) {
  return failed_ ? false : fail_at(peek_position(), message);
}

bool Reader::fail_unplaced(std::string message) {
  if (!failed_) {
    error_ = DecodeError{std::move(message), 0, 0};
    failed_ = true;
  }
  return false;
}

// An error that already has a position keeps it, so callers may run this on every failure path.
// read_record does so after trying to close the container, which is why the position is where
// reading stopped.
void Reader::place_error() {
  if (failed_ && !error_.placed()) {
    const Position p = position();
    error_.line = p.line;
    error_.column = p.column;
  }
}

// Starting from 128, the 127th open level leaves 1 and passes; the 128th reaches 0 and fails. The
// failing call undoes its own decrement, so leave_nested must be called only after a successful
// enter.
bool Reader::enter_nested() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_at_peek(message::kRecursionLimitExceeded);
  }
  return true;
}

bool Reader::read_hex_escape(std::uint16_t& out) {
  if (input_.size() - index_ < 4) {
    // Moving to the end makes the error name the end of the input rather than the start of the
    // cut-off escape.
    index_ = input_.size();
    return fail(message::kEofWhileParsingString);
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(input_[index_++]);
    if (v < 0) return fail(message::kInvalidEscape);
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  out = n;
  return true;
}

bool Reader::read_escape(std::string* out) {
  const auto c = next();
  if (!c) return fail(message::kEofWhileParsingString);
  char plain;
  switch (*c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint16_t first;
      if (!read_hex_escape(first)) return false;
      if (out == nullptr) return true;  // skipped text: any code unit will do
      // This range is the second half of a surrogate pair and cannot come first.
      if (first >= 0xDC00 && first <= 0xDFFF) return fail(message::kLoneLeadingSurrogate);
      if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(*out, first);
        return true;
      }
      for (char expected : {'\\', 'u'}) {
        const auto p = peek();
        if (!p) return fail(message::kEofWhileParsingString);
        if (*p != expected) return fail(message::kUnexpectedEndOfHexEscape);
        eat();
      }
      std::uint16_t second;
      if (!read_hex_escape(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) return fail(message::kLoneLeadingSurrogate);
      // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, plus 0x10000
      // is U+1F600.
      append_utf8(*out, 0x10000u + ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00u)));
      return true;
    }
    default: return fail(message::kInvalidEscape);
  }
  if (out != nullptr) *out += plain;
  return true;
}

bool Reader::read_string_body(std::string& out) {
  out.clear();
  return scan_string(&out);
}

bool Reader::skip_string_body() { return scan_string(nullptr); }

// Copies unescaped text in runs: `start` marks the first byte not yet appended, and is reset after
// each escape because read_escape appends its own result. On failure `out` may hold the part read
// so far.
bool Reader::scan_string(std::string* out) {
  std::size_t start = index_;
  for (;;) {
    while (index_ < input_.size()) {
      // Without the unsigned cast, bytes from 0x80 up could compare as negative and be taken for
      // control characters.
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == input_.size()) return fail(message::kEofWhileParsingString);
    const char c = input_[index_];
    if (out != nullptr) out->append(input_.substr(start, index_ - start));
    ++index_;
    if (c == '"') {
      // Skipped text is not checked: only kept text must be UTF-8.
      if (out != nullptr && !utf8::is_valid(*out)) return fail(message::kInvalidUnicodeCodePoint);
      return true;
    }
    if (c != '\\') return fail(message::kControlCharacter);
    if (!read_escape(out)) return false;
    start = index_;
  }
}

// Does not look at what follows the literal: `nullx` passes here and leaves `x` for the caller to
// reject.
bool Reader::expect_literal_rest(std::string_view rest) {
  for (char expected : rest) {
    const auto c = next();
    if (!c) return fail(message::kEofWhileParsingValue);
    if (*c != expected) return fail(message::kExpectedIdent);
  }
  return true;
}

bool Reader::read_number(bool positive, Number& out) { return scan_number(positive, &out); }

// Checks the grammar first and converts afterwards, so the conversion calls only see well-formed
// digits.
bool Reader::scan_number(bool positive, Number* out) {
  const std::size_t start = index_;
  const auto first = next();
  if (!first) return fail(message::kEofWhileParsingValue);
  if (*first == '0') {
    // A leading zero must stand alone: `0` and `0.5` pass, `01` fails at the 1.
    if (const auto p = peek(); p && is_digit(*p)) return fail_at_peek(message::kInvalidNumber);
  } else if (*first >= '1' && *first <= '9') {
    while (peek() && is_digit(*peek())) eat();
  } else {
    return fail(message::kInvalidNumber);
  }
  const std::size_t integer_end = index_;
  bool is_float = false;
  // At the end of the input peek() is empty and compares unequal to any character, so no separate
  // end check is needed.
  if (peek() == '.') {
    eat();
    std::size_t digits = 0;
    while (peek() && is_digit(*peek())) {
      eat();
      ++digits;
    }
    // `1.` at the end of the input is reported as EOF, `1.x` as an invalid number.
    if (digits == 0) return fail_at_peek(peek() ? message::kInvalidNumber : message::kEofWhileParsingValue);
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const auto d = next();
    if (!d) return fail(message::kEofWhileParsingValue);
    if (!is_digit(*d)) return fail(message::kInvalidNumber);
    while (peek() && is_digit(*peek())) eat();
    is_float = true;
  }
  // Skipped numbers are not converted, so `1e999` passes here although reading it would be out of
  // range.
  if (out == nullptr) return true;

  if (!is_float) {
    std::uint64_t significand = 0;
    // Above 18446744073709551615 this reports an error, and the integer falls through to the
    // double conversion below.
    const auto [ptr, ec] = std::from_chars(input_.data() + start, input_.data() + integer_end, significand);
    (void)ptr;
    if (ec == std::errc()) {
      if (positive) {
        *out = Number{Number::Kind::Unsigned, significand, 0, 0};
        return true;
      }
      // Minus zero and magnitudes beyond the signed range become doubles.
      const auto negated = static_cast<std::int64_t>(0 - significand);
      // 5 negates to -5 and stays an integer, as does 9223372036854775808, the lowest signed
      // value. One more wraps to a positive number and lands here, as zero does.
      if (negated >= 0) {
        *out = Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
      } else {
        *out = Number{Number::Kind::Negative, 0, negated, 0};
      }
      return true;
    }
  }
  // The sign was eaten before `start`, so it has to be put back for the conversion.
  std::string text = positive ? std::string() : std::string("-");
  text.append(input_.substr(start, index_ - start));
  const double value = parse_double(text);
  // Only overflow is an error; a value too small for a double is accepted as the conversion
  // returns it.
  if (std::isinf(value)) return fail(message::kNumberOutOfRange);
  *out = Number{Number::Kind::Float, 0, 0, value};
  return true;
}

// Keeps its own stack of brackets instead of recursing, so depth costs one byte per level and does
// not count against enter_nested. For `{"a":[1]}` the stack goes `{`, `{[`, `{`, empty, and the
// call returns at the last pop.
bool Reader::skip_value() {
  // Open containers, innermost last: '[' or '{'.
  std::string open;
  for (;;) {
    const auto p = peek_past_whitespace();
    if (!p) return fail_at_peek(message::kEofWhileParsingValue);
    bool opened = false;
    switch (*p) {
      case 'n': eat(); if (!expect_literal_rest("ull")) return false; break;
      case 't': eat(); if (!expect_literal_rest("rue")) return false; break;
      case 'f': eat(); if (!expect_literal_rest("alse")) return false; break;
      case '-': eat(); if (!scan_number(false, nullptr)) return false; break;
      case '"': eat(); if (!skip_string_body()) return false; break;
      case '[':
      case '{':
        open += *p;
        eat();
        opened = true;
        break;
      default:
        if (is_digit(*p)) {
          if (!scan_number(true, nullptr)) return false;
          break;
        }
        return fail_at_peek(message::kExpectedValue);
    }
    // A scalar outside any container is the whole value.
    if (!opened && open.empty()) return true;
    // After a value (or right after an opening bracket): a comma, or closing brackets.
    bool accept_comma = !opened;
    for (;;) {
      const char frame = open.back();
      const auto q = peek_past_whitespace();
      if (!q) return fail_at_peek(frame == '[' ? message::kEofWhileParsingList : message::kEofWhileParsingObject);
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      // The bracket must match the innermost container. Closing one completes a value in its
      // parent, so the loop goes round again and `]]` is handled without leaving it.
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        eat();
        open.pop_back();
        if (open.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return fail_at_peek(frame == '[' ? message::kExpectedListCommaOrEnd : message::kExpectedObjectCommaOrEnd);
      }
      // Nothing has been read since the opening bracket, so this byte must begin the first element
      // or key. A stray comma, as in `[,1]`, is rejected there.
      break;
    }
    // In an object, the key and colon are consumed here, so the outer loop always resumes at a
    // value.
    if (open.back() == '{') {
      const auto k = peek_past_whitespace();
      if (!k) return fail_at_peek(message::kEofWhileParsingObject);
      if (*k != '"') return fail_at_peek(message::kKeyMustBeAString);
      eat();
      if (!skip_string_body()) return false;
      const auto colon = peek_past_whitespace();
      if (!colon) return fail_at_peek(message::kEofWhileParsingObject);
      if (*colon != ':') return fail_at_peek(message::kExpectedColon);
      eat();
    }
  }
}

}  // namespace tevla::json
