/*
 * Reads JSON values by looking at the next byte, choosing what it can start, and consuming it
 * through the shared Reader. The container steps stop in front of the closing byte and leave it to
 * finish_array or finish_object. A value of the wrong type goes to fail_invalid_type_at_peek,
 * which names what it found. Failures are kept in the Reader, and the false returned here only
 * tells callers to stop.
 */
#include "common/json/decode.h"

#include <fmt/format.h>

namespace tevla::json {

std::string describe_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Scalars are read to their end before the type is reported, so a malformed one, such as nul or an
// unclosed string, gives its syntax error instead of an invalid type.
bool fail_invalid_type_at_peek(Reader& reader, std::string_view expected) {
  std::string found;
  Number number;
  // End of input becomes a zero byte, which matches no case and ends as an expected-value failure.
  const char peek = reader.peek().value_or('\0');
  switch (peek) {
    case 'n':
      reader.eat();
      if (!reader.expect_literal_rest("ull")) return false;
      found = "null";
      break;
    case 't':
      reader.eat();
      if (!reader.expect_literal_rest("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      reader.eat();
      if (!reader.expect_literal_rest("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
      reader.eat();
      if (!reader.read_number(false, number)) return false;
      found = number.describe();
      break;
    case '"': {
      reader.eat();
      std::string text;
      if (!reader.read_string_body(text)) return false;
      found = "string " + describe_string(text);
      break;
    }
    // Arrays and objects are named from their opening byte alone, which stays unread, so their
    // contents are not checked.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (peek >= '0' && peek <= '9') {
        if (!reader.read_number(true, number)) return false;
        found = number.describe();
        break;
      }
      return reader.fail_at_peek(message::kExpectedValue);
  }
  reader.fail_unplaced(fmt::format("invalid type: {}, expected {}", found, expected));
  // Placed after the reads above, so for a scalar the position is behind the value, and for an
  // array or object it is at the opening byte.
  reader.place_error();
  return false;
}

namespace {

enum class ItemStep { Item, End, Failed };

// Steps over the comma before the next item of an array or object; End at the closing byte
// (not consumed).
ItemStep step_to_item(Reader& reader, bool& first, char close, std::string_view eof_message,
                      std::string_view missing_comma_message) {
  auto peek = reader.peek_past_whitespace();
  if (!peek) {
    reader.fail_at_peek(eof_message);
    return ItemStep::Failed;
  }
  // Tested before the comma, so an empty container and one whose last item was just read both end
  // here.
  if (*peek == close) return ItemStep::End;
  // A comma before the first item is not skipped: for [,1] the step returns Item with the reader
  // still on the comma, and reading the element has to reject it.
  if (*peek == ',' && !first) {
    reader.eat();
    peek = reader.peek_past_whitespace();
  } else if (first) {
    first = false;
  } else {
    reader.fail_at_peek(missing_comma_message);
    return ItemStep::Failed;
  }
  if (!peek) {
    reader.fail_at_peek(message::kEofWhileParsingValue);
    return ItemStep::Failed;
  }
  // Only reachable after a comma was eaten, as in [1,], because a closing byte without one
  // returned End above.
  if (*peek == close) {
    reader.fail_at_peek(message::kTrailingComma);
    return ItemStep::Failed;
  }
  return ItemStep::Item;
}

}  // namespace

SequenceAccess::Step SequenceAccess::next() {
  switch (step_to_item(reader_, first_, ']', message::kEofWhileParsingList, message::kExpectedListCommaOrEnd)) {
    case ItemStep::Item: return Step::Element;
    case ItemStep::End: return Step::End;
    case ItemStep::Failed: break;
  }
  return Step::Failed;
}

MemberAccess::Step MemberAccess::next(std::string& key) {
  switch (step_to_item(reader_, first_, '}', message::kEofWhileParsingObject, message::kExpectedObjectCommaOrEnd)) {
    case ItemStep::Item: break;
    case ItemStep::End: return Step::End;
    case ItemStep::Failed: return Step::Failed;
  }
  // The step above only promises that some byte follows, so {1:2} gets this far and fails here.
  if (reader_.peek() != '"') {
    reader_.fail_at_peek(message::kKeyMustBeAString);
    return Step::Failed;
  }
  reader_.eat();
  return reader_.read_string_body(key) ? Step::Key : Step::Failed;
}

bool read_colon(Reader& reader) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingObject);
  if (*peek != ':') return reader.fail_at_peek(message::kExpectedColon);
  reader.eat();
  return true;
}

// Elements can be left over when the caller reads a fixed number. A pair read from [1,2,3] stops
// after the 2, and the comma followed by 3 gives trailing characters, while [1,2,] gives a
// trailing comma.
bool finish_array(Reader& reader) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingList);
  if (*peek == ']') {
    reader.eat();
    return true;
  }
  if (*peek == ',') {
    reader.eat();
    const bool closes = reader.peek_past_whitespace() == ']';
    return reader.fail_at_peek(closes ? message::kTrailingComma : message::kTrailingCharacters);
  }
  return reader.fail_at_peek(message::kTrailingCharacters);
}

bool finish_object(Reader& reader) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingObject);
  if (*peek == '}') {
    reader.eat();
    return true;
  }
  // Unlike finish_array, this reports a comma as trailing without looking at what follows it.
  return reader.fail_at_peek(*peek == ',' ? message::kTrailingComma : message::kTrailingCharacters);
}

bool read_null(Reader& reader) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  if (*peek == 'n') {
    reader.eat();
    return reader.expect_literal_rest("ull");
  }
  return fail_invalid_type_at_peek(reader, "unit");
}

bool Codec<std::string>::read(Reader& reader, std::string& out) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  if (*peek != '"') return fail_invalid_type_at_peek(reader, "a string");
  reader.eat();
  return reader.read_string_body(out);
}

bool Codec<bool>::read(Reader& reader, bool& out) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  if (*peek == 't' || *peek == 'f') {
    reader.eat();
    // Set before the rest of the word is checked, so trux leaves true in out although the call
    // returns false.
    out = *peek == 't';
    return reader.expect_literal_rest(out ? "rue" : "alse");
  }
  return fail_invalid_type_at_peek(reader, "a boolean");
}

bool read_unsigned(Reader& reader, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  Number number;
  // The sign is consumed here and passed on as false, while a digit stays unread for read_number
  // to take.
  if (*peek == '-') {
    reader.eat();
    if (!reader.read_number(false, number)) return false;
  } else if (*peek >= '0' && *peek <= '9') {
    if (!reader.read_number(true, number)) return false;
  } else {
    return fail_invalid_type_at_peek(reader, name);
  }
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.unsigned_value <= max) {
        out = number.unsigned_value;
        return true;
      }
      // A number above max is reported like a negative one: for u16, 70000 exceeds 65535 and
      // becomes an invalid value. A Float is an invalid type instead.
      [[fallthrough]];
    case Number::Kind::Negative:
      reader.fail_unplaced(fmt::format("invalid value: {}, expected {}", number.describe(), name));
      break;
    case Number::Kind::Float:
      reader.fail_unplaced(fmt::format("invalid type: {}, expected {}", number.describe(), name));
      break;
  }
  reader.place_error();
  return false;
}

}  // namespace tevla::json
