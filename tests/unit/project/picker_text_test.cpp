#include "client/project/picker_text.h"

#include <gtest/gtest.h>

#include "client/project/project_address.h"
#include "tevla/build_settings.h"

namespace tevla {
namespace {

TEST(ProjectAddress, NamePlaceholderSlugAndDomain) {
  EXPECT_EQ(project_address("acme"), "<name>--acme." + std::string(build::kPublicTunnelDomain));
}

TEST(PickerLines, PadsToLongestAndMarksDefault) {
  const std::string acme = project_address("acme");
  const std::string beta = project_address("beta-team");
  const std::string pad(beta.size() - acme.size(), ' ');
  // beta-team is the default: acme's line loses its trailing padding; beta's keeps it.
  EXPECT_EQ(picker_lines({"acme", "beta-team"}, "beta-team"),
            (std::vector<std::string>{"1) acme       " + acme, "2) beta-team  " + beta + "  (default)"}));
  // The default slug is first: its padded address keeps the spaces before "(default)".
  EXPECT_EQ(picker_lines({"acme", "beta-team"}, "acme"),
            (std::vector<std::string>{"1) acme       " + acme + pad + "  (default)", "2) beta-team  " + beta}));
  // A default that is not listed marks no line.
  EXPECT_EQ(picker_lines({"acme", "beta-team"}, "gone"),
            (std::vector<std::string>{"1) acme       " + acme, "2) beta-team  " + beta}));
  EXPECT_TRUE(picker_lines({}, "acme").empty());
}

TEST(DefaultPosition, FirstExactMatchElseFirst) {
  EXPECT_EQ(default_position({"acme", "beta", "beta"}, "beta"), 1u);
  EXPECT_EQ(default_position({"acme", "beta"}, "Beta"), 0u);
  EXPECT_EQ(default_position({}, "acme"), 0u);
}

TEST(ParsePickAnswer, AcceptsRangeAndRefusesTheRest) {
  using Opt = std::optional<std::size_t>;
  struct Case {
    std::string answer;
    Opt position;
  };
  const Case cases[] = {
      {"", 1},  // default position (0-based 1)
      {"   ", 1},
      {"1", 0},
      {"2", 1},
      {"+2", 1},
      {" 2 ", 1},
      {"02", 1},
      {"0", std::nullopt},
      {"3", std::nullopt},
      {"-1", std::nullopt},
      {"x", std::nullopt},
      {"+", std::nullopt},
      {"++2", std::nullopt},
      {"2x", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551617", std::nullopt},  // overflows 64 bits
      {"18446744073709551615", std::nullopt},  // fits, but is above the count
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pick_answer(c.answer, 2, 1), c.position) << '"' << c.answer << '"';
  EXPECT_EQ(parse_pick_answer("", 0, 0), Opt(0));  // empty list: the default lies outside it
  EXPECT_EQ(parse_pick_answer("1", 0, 0), std::nullopt);
}

}  // namespace
}  // namespace tevla
