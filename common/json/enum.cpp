/*
 * Resolves a variant's name to its index and reads the simple kinds of content. read_variant_name
 * runs first and consumes the name; the VariantAccess then reads according to whether the name
 * stood alone or was an object key.
 */
#include "common/json/enum.h"

namespace tevla::json {

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    return out;
  }
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

bool VariantAccess::unit() {
  // The name was the entire value, so nothing is left to consume.
  if (bare_name_) return true;
  return read_null(reader_);
}

bool VariantAccess::text(std::string& out) {
  // Left without a position here; document_error adds one if no caller has.
  if (bare_name_) return reader_.fail_unplaced("invalid type: unit variant, expected newtype variant");
  return Codec<std::string>::read(reader_, out);
}

bool read_variant_name(Reader& reader, std::span<const std::string_view> names, std::optional<std::size_t> fallback,
                       std::size_t& index) {
  const auto peek = reader.peek_past_whitespace();
  if (!peek) return reader.fail_at_peek(message::kEofWhileParsingValue);
  if (*peek != '"') return fail_invalid_type_at_peek(reader, "variant identifier");
  reader.eat();
  std::string name;
  if (!reader.read_string_body(name)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  // An unknown name then counts as success: with three names and fallback 2, any other string
  // yields index 2, and the caller reads the content as that variant's.
  if (fallback) {
    index = *fallback;
    return true;
  }
  reader.fail_unplaced("unknown variant `" + name + "`, expected " + expected_names(names));
  reader.place_error();
  return false;
}

}  // namespace tevla::json
