// Externally tagged enums: a value is given either as the bare JSON string of its name, or as an
// object of exactly one member whose key is the name and whose value is the variant's content
// (`null` for a variant without content). Names are matched byte for byte.
//
// `read_enum` reads the name, then hands the variant's index and a VariantAccess to the caller,
// which reads the content as the variant requires. A name outside `names` reads as `fallback` when
// there is one and is otherwise "unknown variant `x`, expected ..." (see `expected_names`).
//
// Value sets (enums without content) get their codec by specialising `EnumTraits<E>` with
//   static constexpr std::array<std::string_view, N> names{...};   // index i is E(i)
//   static constexpr std::optional<E> fallback = ...;               // or std::nullopt
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/decode.h"
#include "common/json/record.h"

namespace tevla::json {

// "`a` or `b`", or "one of `a`, `b`, `c`" for more names ("`a`" for one).
std::string expected_names(std::span<const std::string_view> names);

// The content of one variant. Which call fits depends on the variant; given as a bare string only
// a variant without content can be read.
class VariantAccess {
 public:
  VariantAccess(Reader& reader, bool bare_name) : reader_(reader), bare_name_(bare_name) {}

  // A variant without content: nothing after a bare name, `null` as a member value.
  bool unit();
  // A variant carrying one text.
  bool text(std::string& out);
  // A variant carrying a record's fields.
  template <Record R>
  bool fields(R& out) {
    if (bare_name_) return reader_.fail_unplaced("invalid type: unit variant, expected struct variant");
    return read_record(reader_, out);
  }

 private:
  Reader& reader_;
  bool bare_name_;
};

// Reads the name of a variant (a JSON string) and resolves it to its index in `names`.
bool read_variant_name(Reader& reader, std::span<const std::string_view> names, std::optional<std::size_t> fallback,
                       std::size_t& index);

// Reads one enum value; `content(index, access)` reads the chosen variant's content.
template <class Content>
bool read_enum(Reader& reader, std::span<const std::string_view> names, std::optional<std::size_t> fallback,
               Content&& content) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  std::size_t index = 0;
  if (*peek == '"') {
    if (!read_variant_name(reader, names, fallback, index)) return false;
    VariantAccess access(reader, true);
    return content(index, access);
  }
  if (*peek != '{') return reader.fail_at_peek(message::kExpectedValue);
  if (!reader.enter_nested()) return false;
  reader.eat();
  VariantAccess access(reader, false);
  const bool ok = read_variant_name(reader, names, fallback, index) && read_colon(reader) && content(index, access);
  reader.leave_nested();
  if (!ok) return false;
  const auto close = reader.peek_past_whitespace();
  if (!close) return reader.fail(message::kEofWhileParsingObject);
  // A second member: the object must hold exactly one.
  if (*close != '}') return reader.fail(message::kExpectedValue);
  reader.eat();
  return true;
}

template <class E>
struct EnumTraits {};

template <class E>
concept ValueSet = std::is_enum_v<E> && requires {
  EnumTraits<E>::names;
  EnumTraits<E>::fallback;
};

template <ValueSet E>
constexpr std::string_view enum_name(E value) {
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

template <ValueSet E>
struct Codec<E> {
  static bool read(Reader& reader, E& out) {
    constexpr std::optional<E> fallback = EnumTraits<E>::fallback;
    const std::optional<std::size_t> fallback_index =
        fallback ? std::optional<std::size_t>(static_cast<std::size_t>(*fallback)) : std::nullopt;
    std::size_t index = 0;
    const bool ok = read_enum(reader, EnumTraits<E>::names, fallback_index, [&](std::size_t i, VariantAccess& access) {
      index = i;
      return access.unit();
    });
    if (ok) out = static_cast<E>(index);
    return ok;
  }
  static void write(Writer& writer, E value) { writer.string(enum_name(value)); }
};

}  // namespace tevla::json
