// Records described by field tables. A record type R gets its codec by specialising
// `RecordTraits<R>` with
//   static constexpr std::string_view expecting = "struct AiConfig";   // named in invalid-type errors
//   static constexpr std::array fields{ json::field<&R::member>("key", OnRead::..., Write::...), ... };
// in declared order. The codec then
// - writes an object of the fields in declared order, leaving out `Write::WhenSet` fields whose
//   value is not set (absent optional, empty list);
// - reads an object (keys in any order, undeclared keys skipped with their values, a declared key
//   twice is "duplicate field `k`", a missing `Required` key is "missing field `k`") or an array of
//   the field values in declared order (it may end before a field that has an on-read default;
//   ending before any other field is "invalid length {position}, expected {expecting} with {n}
//   element(s)"; an extra element is "trailing characters").
// R must be default-constructible; its default member values are the on-read defaults.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json/decode.h"

namespace tevla::json {

// What a field becomes when its key is missing (object form) or its element is left out (array form).
enum class OnRead {
  Required,            // missing: an error in both forms
  Default,             // missing: the member's default value in both forms
  AbsentIfKeyMissing,  // object form: the default (absent); array form: an error
};

enum class Write {
  Always,   // an absent optional is written as null
  WhenSet,  // left out when absent or empty
};

template <class R>
struct FieldSpec {
  std::string_view key;
  OnRead on_read;
  Write write;
  bool (*read)(Reader&, R&);
  void (*write_value)(Writer&, const R&);
  bool (*is_set)(const R&);
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
}  // namespace detail

// The field table entry of member `Member` under JSON key `key`.
template <auto Member>
constexpr FieldSpec<typename detail::MemberOf<decltype(Member)>::Record> field(std::string_view key,
                                                                               OnRead on_read = OnRead::Required,
                                                                               Write write = Write::Always) {
  using R = typename detail::MemberOf<decltype(Member)>::Record;
  using T = typename detail::MemberOf<decltype(Member)>::Type;
  return FieldSpec<R>{
      key,
      on_read,
      write,
      [](Reader& reader, R& record) { return Codec<T>::read(reader, record.*Member); },
      [](Writer& writer, const R& record) { Codec<T>::write(writer, record.*Member); },
      [](const R& record) { return value_is_set(record.*Member); },
  };
}

template <class R>
struct RecordTraits {};

template <class R>
concept Record = requires {
  { RecordTraits<R>::expecting } -> std::convertible_to<std::string_view>;
  RecordTraits<R>::fields;
};

// "struct X with 2 elements" / "... with 1 element".
std::string size_text(std::string_view expecting, std::size_t field_count);

template <class R>
bool read_record_members(Reader& reader, R& out, std::span<const FieldSpec<R>> fields) {
  static_assert(sizeof(std::uint64_t) * 8 >= 64);
  std::uint64_t seen = 0;
  MemberAccess members(reader);
  std::string key;
  for (;;) {
    const auto step = members.next(key);
    if (step == MemberAccess::Step::Failed) return false;
    if (step == MemberAccess::Step::End) break;
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key) ++index;
    if (index == fields.size()) {
      if (!read_colon(reader) || !reader.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return reader.fail_unplaced("duplicate field `" + key + "`");
    seen |= bit;
    if (!read_colon(reader) || !fields[index].read(reader, out)) return false;
  }
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (!(seen & (std::uint64_t{1} << index)) && fields[index].on_read == OnRead::Required) {
      return reader.fail_unplaced("missing field `" + std::string(fields[index].key) + "`");
    }
  }
  return true;
}

template <class R>
bool read_record_elements(Reader& reader, R& out, std::string_view expecting, std::span<const FieldSpec<R>> fields) {
  SequenceAccess sequence(reader);
  for (std::size_t index = 0; index < fields.size(); ++index) {
    switch (sequence.next()) {
      case SequenceAccess::Step::Failed: return false;
      case SequenceAccess::Step::Element:
        if (!fields[index].read(reader, out)) return false;
        break;
      case SequenceAccess::Step::End:
        if (fields[index].on_read != OnRead::Default) {
          return reader.fail_unplaced("invalid length " + std::to_string(index) + ", expected " +
                                      size_text(expecting, fields.size()));
        }
        break;
    }
  }
  return true;
}

// Reads a record of type R from an object or an array into `out` (left unspecified on failure).
template <Record R>
bool read_record(Reader& reader, R& out) {
  constexpr std::string_view expecting = RecordTraits<R>::expecting;
  const std::span<const FieldSpec<R>> fields(RecordTraits<R>::fields);
  static_assert(RecordTraits<R>::fields.size() <= 64, "a field table holds at most 64 fields");
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  if (*peek == '[' || *peek == '{') {
    if (!reader.enter_nested()) return false;
    reader.eat();
    const bool ok = *peek == '[' ? read_record_elements(reader, out, expecting, fields)
                                 : read_record_members(reader, out, fields);
    reader.leave_nested();
    const bool closed = *peek == '[' ? finish_array(reader) : finish_object(reader);
    if (closed && ok) return true;
  } else {
    fail_invalid_type_at_peek(reader, expecting);
  }
  reader.place_error();
  return false;
}

template <Record R>
void write_record(Writer& writer, const R& record) {
  writer.begin_object();
  for (const auto& f : RecordTraits<R>::fields) {
    if (f.write == Write::WhenSet && !f.is_set(record)) continue;
    writer.key(f.key);
    f.write_value(writer, record);
  }
  writer.end_object();
}

template <Record R>
struct Codec<R> {
  static bool read(Reader& reader, R& out) {
    R value{};
    if (!read_record(reader, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(Writer& writer, const R& value) { write_record(writer, value); }
};

}  // namespace tevla::json
