/*
 * Lays out one message line as a string and hands it to standard error in a single write. The five
 * print functions differ only in symbol and styles and meet in print_line, which asks for the
 * colour setting on each call. The formatter takes that setting as an argument, so it reads no
 * state of its own.
 */
#include "client/ui/message_lines.h"

#include "client/ui/stderr_writer.h"

namespace tevla::ui {

std::string format_message_line(std::string_view symbol, Style symbol_style, std::string_view text,
                                Style text_style, bool colour) {
  std::string line = "  ";
  line += styled(symbol, symbol_style, colour);
  line += ' ';
  line += styled(text, text_style, colour);
  line += '\n';
  return line;
}

namespace {
void print_line(std::string_view symbol, Style symbol_style, std::string_view text, Style text_style) {
  write_stderr(format_message_line(symbol, symbol_style, text, text_style, colour_enabled()));
}
}  // namespace

}  // namespace tevla::ui

namespace tevla {

void print_step(std::string_view text) { ui::print_line("→", ui::kDim, text, ui::kPlain); }
void print_hint(std::string_view text) { ui::print_line("↳", ui::kDim, text, ui::kDim); }
void print_success(std::string_view text) { ui::print_line("✓", ui::kGreen, text, ui::kPlain); }
void print_warning(std::string_view text) { ui::print_line("⚠", ui::kYellow, text, ui::kPlain); }
void print_error(std::string_view text) { ui::print_line("✗", ui::kRed, text, ui::kPlain); }

}  // namespace tevla
