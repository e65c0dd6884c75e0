/*
 * Builds the escape sequences around styled text and decides whether colour is used at all. The
 * start and end helpers apply the same test, so a reset is written exactly when an opening
 * sequence was. The overload without a colour flag takes the cached process-wide decision, which
 * comes from the environment and standard output.
 */
#include "client/ui/style.h"

#include <unistd.h>

#include <cstdlib>

namespace tevla::ui {

std::string Style::sgr_codes() const {
  std::string codes;
  auto add = [&codes](int code) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(code);
  };
  if (bold) add(1);
  if (dim) add(2);
  if (colour != Colour::None) add(static_cast<int>(colour));
  return codes;
}

namespace {
bool plain(Style style) { return !style.bold && !style.dim && style.colour == Colour::None; }
}  // namespace

void append_style_start(std::string& out, Style style, bool colour) {
  if (!colour || plain(style)) return;
  out += "\x1b[";
  out += style.sgr_codes();
  out += 'm';
}

void append_style_end(std::string& out, Style style, bool colour) {
  if (colour && !plain(style)) out += "\x1b[0m";
}

std::string styled(std::string_view text, Style style, bool colour) {
  std::string out;
  // The longest additions fit in 16 bytes: an opening such as ESC "[1;2;31m" takes 9 and the reset
  // 4.
  out.reserve(text.size() + 16);
  append_style_start(out, style, colour);
  out += text;
  append_style_end(out, style, colour);
  return out;
}

std::string styled(std::string_view text, Style style) { return styled(text, style, colour_enabled()); }

bool decide_colour(const ColourInputs& inputs) {
  // Tested first, so it beats NO_COLOR; a variable set to the empty string also differs from "0"
  // and forces colour.
  if (inputs.clicolor_force && *inputs.clicolor_force != "0") return true;
  if (inputs.no_color) return false;
  bool clicolor_allows = !inputs.clicolor || *inputs.clicolor != "0";
  return clicolor_allows && inputs.stdout_is_terminal;
}

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ColourInputs current_colour_inputs() {
  return ColourInputs{
      .clicolor_force = env("CLICOLOR_FORCE"),
      .no_color = env("NO_COLOR"),
      .clicolor = env("CLICOLOR"),
      .stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1,
  };
}

bool colour_enabled() {
  // Initialised once, even with concurrent first callers; later changes to the environment or to
  // standard output are not noticed.
  static const bool enabled = decide_colour(current_colour_inputs());
  return enabled;
}

}  // namespace tevla::ui
