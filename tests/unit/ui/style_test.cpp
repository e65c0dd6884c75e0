/*
 * Checks three things: how colour is decided from environment settings and the presence of a
 * terminal, how text is wrapped in ANSI codes, and how message lines are laid out. The decision
 * and formatting functions take their inputs as arguments, so their tables give the same result in
 * any environment. The last test calls the printing helpers, which consult the process's own
 * colour state, and compares what reached stderr.
 */
#include "client/ui/style.h"

#include <gtest/gtest.h>

#include "client/ui/message_lines.h"

namespace tevla::ui {
namespace {

TEST(ColourDecision, Rule) {
  struct Case {
    const char* name;
    // In order: CLICOLOR_FORCE, NO_COLOR, CLICOLOR, terminal. {} means unset, which is not the
    // same as empty: an empty CLICOLOR_FORCE turns colour on even without a terminal.
    ColourInputs inputs;
    bool expected;
  };
  const Case cases[] = {
      {"terminal, nothing set", {{}, {}, {}, true}, true},
      {"no terminal, nothing set", {{}, {}, {}, false}, false},
      {"NO_COLOR=0 on a terminal", {{}, "0", {}, true}, false},
      {"NO_COLOR empty on a terminal", {{}, "", {}, true}, false},
      {"CLICOLOR_FORCE=1 beats NO_COLOR without terminal", {"1", "1", {}, false}, true},
      {"CLICOLOR_FORCE empty forces too", {"", {}, {}, false}, true},
      {"CLICOLOR_FORCE=0 falls through to NO_COLOR", {"0", "", {}, true}, false},
      {"CLICOLOR_FORCE=0 falls through to terminal", {"0", {}, {}, true}, true},
      {"CLICOLOR=0 alone", {{}, {}, "0", true}, false},
      {"CLICOLOR=1 needs a terminal", {{}, {}, "1", false}, false},
      {"CLICOLOR=1 on a terminal", {{}, {}, "1", true}, true},
      {"CLICOLOR empty on a terminal", {{}, {}, "", true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_colour(c.inputs), c.expected) << c.name;
}

TEST(StyledPiece, CodesAndReset) {
  struct Case {
    Style style;
    const char* on;
  };
  const Case cases[] = {
      {kBold, "\x1b[1mx\x1b[0m"},          {kDim, "\x1b[2mx\x1b[0m"},
      {kRed, "\x1b[31mx\x1b[0m"},          {kGreen, "\x1b[32mx\x1b[0m"},
      {kYellow, "\x1b[33mx\x1b[0m"},       {kBlue, "\x1b[34mx\x1b[0m"},
      {kCyan, "\x1b[36mx\x1b[0m"},         {kWhite, "\x1b[37mx\x1b[0m"},
      {bold(Colour::Red), "\x1b[1;31mx\x1b[0m"}, {kPlain, "x"},
  };
  // kPlain gives a bare "x" even with colour on, so text without a style must not gain a reset.
  for (const auto& c : cases) {
    EXPECT_EQ(styled("x", c.style, true), c.on);
    EXPECT_EQ(styled("x", c.style, false), "x");
  }
}

TEST(MessageLine, HintLayout) {
  EXPECT_EQ(format_message_line("↳", kDim, "Opening your browser", kDim, true),
            "  \x1b[2m↳\x1b[0m \x1b[2mOpening your browser\x1b[0m\n");
  EXPECT_EQ(format_message_line("↳", kDim, "Opening your browser", kDim, false), "  ↳ Opening your browser\n");
}

TEST(MessageLine, HelpersWriteOneLineEachToStderr) {
  // The helpers take no colour argument, so forced colour would add codes that the expected
  // strings lack.
  if (colour_enabled()) GTEST_SKIP() << "colour forced by the environment";
  struct Case {
    void (*print)(std::string_view);
    const char* expected;
  };
  const Case cases[] = {
      {print_step, "  → some text\n"},    {print_hint, "  ↳ some text\n"},
      {print_success, "  ✓ some text\n"}, {print_warning, "  ⚠ some text\n"},
      {print_error, "  ✗ some text\n"},
  };
  for (const auto& c : cases) {
    // Reading the captured text also ends the capture, so each helper needs a new one.
    testing::internal::CaptureStderr();
    c.print("some text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

}  // namespace
}  // namespace tevla::ui
