// Styled terminal pieces: ANSI select-graphic-rendition sequences around a piece of text, each
// piece followed by the reset sequence. Whether colour is used is decided once per process
// (`colour_enabled`) from CLICOLOR_FORCE, NO_COLOR, CLICOLOR and whether standard output is a
// terminal; with colour off a piece is its text alone, same characters and padding.
// Thread-safe: the decision is made on first use and then shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevla::ui {

enum class Colour : std::uint8_t {
  None = 0,
  Red = 31,
  Green = 32,
  Yellow = 33,
  Blue = 34,
  Cyan = 36,
  White = 37,
};

// A piece's attributes. Bold and a colour combine as "1;31" (bold first).
struct Style {
  bool bold = false;
  bool dim = false;
  Colour colour = Colour::None;

  // The attribute codes joined by ';' ("1", "2", "31", "1;31"); empty for the plain style.
  std::string sgr_codes() const;
};

inline constexpr Style kPlain{};
inline constexpr Style kBold{.bold = true};
inline constexpr Style kDim{.dim = true};
inline constexpr Style kRed{.colour = Colour::Red};
inline constexpr Style kGreen{.colour = Colour::Green};
inline constexpr Style kYellow{.colour = Colour::Yellow};
inline constexpr Style kBlue{.colour = Colour::Blue};
inline constexpr Style kCyan{.colour = Colour::Cyan};
inline constexpr Style kWhite{.colour = Colour::White};
constexpr Style bold(Colour colour) { return Style{.bold = true, .colour = colour}; }

// `text` in `style`: ESC "[" codes "m" text ESC "[0m" when `colour` is on and the style is not
// plain; `text` unchanged otherwise.
std::string styled(std::string_view text, Style style, bool colour);
// The same with the process-wide colour decision.
std::string styled(std::string_view text, Style style);
// What styled() puts before and after its text, appended to `out`: for a line made in one buffer.
void append_style_start(std::string& out, Style style, bool colour);
void append_style_end(std::string& out, Style style, bool colour);

// What the colour decision looks at; absent means the variable is unset.
struct ColourInputs {
  std::optional<std::string> clicolor_force;
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor;
  bool stdout_is_terminal = false;
};

// The rule itself: CLICOLOR_FORCE other than "0" turns colour on; else NO_COLOR set (any value)
// turns it off; else colour is on when CLICOLOR is unset or not "0" and stdout is a terminal.
bool decide_colour(const ColourInputs& inputs);

// The inputs as this process sees them now.
ColourInputs current_colour_inputs();

// The process-wide decision, made from current_colour_inputs() on first call.
bool colour_enabled();

}  // namespace tevla::ui
