// Typed reading and writing of JSON values over json::Reader / json::Writer.
//
// `Codec<T>` is the one customisation point: `static bool read(Reader&, T&)` reads one value
// (skipping leading whitespace) and `static void write(Writer&, const T&)` writes one. Reading
// returns false once the reader holds a failure; what was being read is then unspecified, so callers
// read into a temporary and keep it only on success. This file provides the codecs of texts,
// booleans, unsigned integers, optionals (null is absent), lists, pairs and maps with text keys; common/json/record.h
// adds records described by field tables and common/json/enum.h externally tagged enums.
//
// Failure texts follow one scheme: "invalid type: {found}, expected {expected}" where `expected`
// names what the codec reads ("a string", "a boolean", "u16", "a sequence", "a tuple of size 2", "a map",
// "struct X"), "invalid value: ..." for numbers out of a width, plus the reader's syntax messages.
// A codec places an unplaced failure where the reader stopped before it returns.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace tevla::json {

template <class T>
struct Codec;

// The invalid-type failure for the value at the reader (whitespace already skipped): reads just
// enough of it to name it ("integer `5`", "string \"x\"", "map", ...). Always returns false.
bool fail_invalid_type_at_peek(Reader& reader, std::string_view expected);

// How invalid-type failures quote a found string: in double quotes, with \" \\ \n \r \t \0 and
// \u{..} escapes for the other control characters.
std::string describe_string(std::string_view text);

// Sequence access: the elements of an array whose '[' was consumed.
class SequenceAccess {
 public:
  enum class Step { Element, End, Failed };
  explicit SequenceAccess(Reader& reader) : reader_(reader) {}
  // Positions the reader at the next element (Element), stops at the closing bracket without
  // consuming it (End), or fails (a missing comma, a trailing comma, the end of input).
  Step next();

 private:
  Reader& reader_;
  bool first_ = true;
};

// Member access: the keys of an object whose '{' was consumed.
class MemberAccess {
 public:
  enum class Step { Key, End, Failed };
  explicit MemberAccess(Reader& reader) : reader_(reader) {}
  // Reads the next key into `key` (Key), stops at the closing brace without consuming it (End), or
  // fails. After Key the caller reads the colon with `read_colon` and then the value.
  Step next(std::string& key);

 private:
  Reader& reader_;
  bool first_ = true;
};

bool read_colon(Reader& reader);
// The closing bracket of an array / brace of an object after its last element / member. They run
// even after a failure inside the container (they then only step over the closing byte), so that
// the failure is placed after it.
bool finish_array(Reader& reader);
bool finish_object(Reader& reader);

// The JSON `null` (the value of a unit variant given as an object member).
bool read_null(Reader& reader);

// Reads an array: `elements(SequenceAccess&)` consumes the elements; `expected` names the value in
// the invalid-type failure when it is not an array.
template <class Elements>
bool read_array(Reader& reader, std::string_view expected, Elements&& elements) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  if (*peek == '[') {
    if (!reader.enter_nested()) return false;
    reader.eat();
    SequenceAccess sequence(reader);
    const bool ok = elements(sequence);
    reader.leave_nested();
    if (finish_array(reader) && ok) return true;
  } else {
    fail_invalid_type_at_peek(reader, expected);
  }
  reader.place_error();
  return false;
}

template <>
struct Codec<std::string> {
  static bool read(Reader& reader, std::string& out);
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& reader, bool& out);
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

// Reads an unsigned integer no larger than `max`; `name` is "u16", "u32" or "u64".
bool read_unsigned(Reader& reader, std::uint64_t max, std::string_view name, std::uint64_t& out);

template <class U, const char* Name>
struct UnsignedCodec {
  static bool read(Reader& reader, U& out) {
    std::uint64_t value = 0;
    if (!read_unsigned(reader, std::numeric_limits<U>::max(), Name, value)) return false;
    out = static_cast<U>(value);
    return true;
  }
  static void write(Writer& writer, U value) { writer.unsigned_integer(value); }
};

inline constexpr char kU16Name[] = "u16";
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, kU16Name> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, kU32Name> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, kU64Name> {};

// `null` reads as absent and an absent value is written as `null`; record fields that leave an
// absent value out say so in their field table.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& reader, std::optional<T>& out) {
    if (reader.peek_past_whitespace() == 'n') {
      reader.eat();
      if (!reader.expect_literal_rest("ull")) return false;
      out.reset();
      return true;
    }
    T value{};
    if (!Codec<T>::read(reader, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

// A list is always an array; `null` is not an empty list.
template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& reader, std::vector<T>& out) {
    out.clear();
    return read_array(reader, "a sequence", [&](SequenceAccess& sequence) {
      for (;;) {
        switch (sequence.next()) {
          case SequenceAccess::Step::End: return true;
          case SequenceAccess::Step::Failed: return false;
          case SequenceAccess::Step::Element: break;
        }
        T value{};
        if (!Codec<T>::read(reader, value)) return false;
        out.push_back(std::move(value));
      }
    });
  }
  static void write(Writer& writer, const std::vector<T>& values) {
    writer.begin_array();
    for (const T& value : values) Codec<T>::write(writer, value);
    writer.end_array();
  }
};

// A pair is an array of exactly two elements.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& reader, std::pair<A, B>& out) {
    return read_array(reader, "a tuple of size 2", [&](SequenceAccess& sequence) {
      if (!read_element<A>(reader, sequence, 0, out.first)) return false;
      return read_element<B>(reader, sequence, 1, out.second);
    });
  }
  static void write(Writer& writer, const std::pair<A, B>& value) {
    writer.begin_array();
    Codec<A>::write(writer, value.first);
    Codec<B>::write(writer, value.second);
    writer.end_array();
  }

 private:
  template <class T>
  static bool read_element(Reader& reader, SequenceAccess& sequence, int position, T& out) {
    switch (sequence.next()) {
      case SequenceAccess::Step::Failed: return false;
      case SequenceAccess::Step::End:
        return reader.fail_unplaced("invalid length " + std::to_string(position) + ", expected a tuple of size 2");
      case SequenceAccess::Step::Element: break;
    }
    return Codec<T>::read(reader, out);
  }
};

// A map from text keys is an object; a key given twice keeps the later value. Written in key order.
template <class V>
struct Codec<std::map<std::string, V>> {
  static bool read(Reader& reader, std::map<std::string, V>& out) {
    out.clear();
    const auto peek = reader.peek_past_whitespace();
    if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
    if (*peek != '{') return fail_invalid_type_at_peek(reader, "a map");
    if (!reader.enter_nested()) return false;
    reader.eat();
    const bool ok = read_members(reader, out);
    reader.leave_nested();
    if (finish_object(reader) && ok) return true;
    reader.place_error();
    return false;
  }
  static void write(Writer& writer, const std::map<std::string, V>& values) {
    writer.begin_object();
    for (const auto& [key, value] : values) {
      writer.key(key);
      Codec<V>::write(writer, value);
    }
    writer.end_object();
  }

 private:
  static bool read_members(Reader& reader, std::map<std::string, V>& out) {
    MemberAccess members(reader);
    std::string key;
    for (;;) {
      switch (members.next(key)) {
        case MemberAccess::Step::End: return true;
        case MemberAccess::Step::Failed: return false;
        case MemberAccess::Step::Key: break;
      }
      V value{};
      if (!read_colon(reader) || !Codec<V>::read(reader, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
  }
};

// Whether a field written "when set" is written: optionals when present, lists when not empty.
template <class T>
bool value_is_set(const T&) {
  return true;
}
template <class T>
bool value_is_set(const std::optional<T>& value) {
  return value.has_value();
}
template <class T>
bool value_is_set(const std::vector<T>& value) {
  return !value.empty();
}
template <class V>
bool value_is_set(const std::map<std::string, V>& value) {
  return !value.empty();
}

}  // namespace tevla::json
