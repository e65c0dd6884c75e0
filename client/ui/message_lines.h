// The five message lines on standard error: two spaces, a styled symbol, one space, the styled
// text, a line feed. The callers own the wording; these only lay it out. Thread-safe: each line
// is one write_stderr call.
#pragma once

#include <string>
#include <string_view>

#include "client/ui/style.h"

namespace tevla::ui {

// One message line (line feed included) with explicit colour choice; what the print_* use.
std::string format_message_line(std::string_view symbol, Style symbol_style, std::string_view text,
                                Style text_style, bool colour);

}  // namespace tevla::ui

namespace tevla {

void print_step(std::string_view text);     // "→" dim, text plain
void print_hint(std::string_view text);     // "↳" dim, text dim
void print_success(std::string_view text);  // "✓" green, text plain
void print_warning(std::string_view text);  // "⚠" yellow, text plain
void print_error(std::string_view text);    // "✗" red, text plain

}  // namespace tevla
