// Text from outside (visitors' methods and paths) made safe to show on a terminal, and measured
// in characters (Unicode scalar values) rather than bytes. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tevla::ui {

// `text` with every control character (C0, DEL, C1) written as an escape ("\n", "\t", "\r",
// "\x1b", "\u{9b}") and every byte that is not part of valid UTF-8 as U+FFFD, so that nothing
// from outside can steer the terminal. The result is valid UTF-8; printable text passes unchanged.
std::string escape_control_characters(std::string_view text);

// Byte offset of the start of character `index` in valid UTF-8 `text` (text.size() past the end).
std::size_t character_offset(std::string_view text, std::size_t index);

// `text` padded on the right with spaces to `width` characters; longer text is left whole.
std::string pad_right(std::string_view text, std::size_t width);
// The same appended to `out`.
void append_padded(std::string& out, std::string_view text, std::size_t width);

}  // namespace tevla::ui
