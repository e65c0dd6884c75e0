/*
 * Escapes control characters for display and does character-based offsets and padding on UTF-8
 * text. Escaping decodes to code points, while the offset lookup works on raw bytes and relies on
 * its input being valid UTF-8.
 */
#include "client/ui/terminal_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace tevla::ui {

namespace {
// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }
}  // namespace

std::string escape_control_characters(std::string_view text) {
  // Printable ASCII, what nearly every method and path is, comes out as it went in.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8::decode(text)) {
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out += utf8::encode(cp);
    }
  }
  return out;
}

std::size_t character_offset(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // In "aéb", index 2 gives offset 3, because é takes two bytes and its second one is skipped
    // uncounted.
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out;
  append_padded(out, text, width);
  return out;
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t n = utf8::count_scalars(text);
  // The test also keeps the unsigned subtraction from wrapping when the text is wider than the
  // column.
  if (n < width) out.append(width - n, ' ');
}

}  // namespace tevla::ui
