/*
 * Checks how a directive string becomes a log filter and how the environment variable and the
 * verbose flag together choose one. The first test parses directives and probes the result with
 * pairs of target and level; the second goes through log_filter_for and probes at Debug alone. A
 * failed parse yields no filter, so the first test asserts that there is one before using it.
 */
#include "client/logging.h"

#include <gtest/gtest.h>

namespace tevla {
namespace {

using log::Level;

// A directive covers its target and the paths below it after "::", so tevla reaches tevla::tunnel
// but not tevla_common or tevlax. The more specific target wins regardless of order:
// tevla::inspect keeps trace although tevla=off follows. A bare target enables every level, a bare
// level applies to all targets, and 4 means debug.
TEST(LogFilter, DirectivesAndTargets) {
  struct Probe {
    const char* target;
    Level level;
    bool enabled;
  };
  struct Case {
    const char* directives;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"tevla=debug",
       {{"tevla", Level::Debug, true}, {"tevla::tunnel", Level::Debug, true}, {"tevla", Level::Trace, false},
        {"tevla_common", Level::Debug, false}, {"tevlax", Level::Error, false}}},
      {"info,tevla::inspect=trace,tevla=off",
       {{"tevla::inspect::page", Level::Trace, true}, {"tevla::tunnel", Level::Error, false},
        {"ngtcp2", Level::Info, true}, {"ngtcp2", Level::Debug, false}}},
      {" tevla_common = DEBUG , ", {{"tevla_common::io", Level::Debug, true}, {"tevla", Level::Debug, false}}},
      {"gnutls", {{"gnutls", Level::Trace, true}}},
      {"4", {{"anything", Level::Debug, true}, {"anything", Level::Trace, false}}},
      {"", {{"tevla", Level::Error, false}}},
  };
  for (const auto& c : cases) {
    const auto filter = log::Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives;
    for (const auto& p : c.probes) EXPECT_EQ(filter->enabled(p.target, p.level), p.enabled) << c.directives << " " << p.target;
  }
  // One bad directive refuses the whole string, even after a good one.
  for (const char* bad : {"tevla=bogus", "=debug", "tevla=debug=x", "a b", "tevla[span]=debug", "tevla=debug,é"}) {
    EXPECT_FALSE(log::Filter::parse(bad).has_value()) << bad;
  }
}

// The verbose flag raises only the listed targets to debug, so "other" stays off. A usable
// variable replaces that set instead of adding to it.
TEST(LogFilter, VariableAndVerbose) {
  struct Case {
    std::optional<std::string> variable;
    bool verbose;
    const char* target;
    bool debug_enabled;
  };
  const Case cases[] = {
      {std::nullopt, false, "tevla", false},
      {std::nullopt, true, "tevla::tunnel", true},
      {std::nullopt, true, "tevla_common::io", true},
      {std::nullopt, true, "ngtcp2", true},
      {std::nullopt, true, "gnutls", true},
      {std::nullopt, true, "other", false},
      {" \t ", true, "tevla", true},            // blank: ignored
      {"tevla=nope", true, "tevla", false},     // does not parse: off, even with --verbose
      {"\xff", true, "tevla", true},            // not Unicode: ignored like an unset variable
      {"ngtcp2=debug", true, "tevla", false},   // the variable wins over --verbose
      {"ngtcp2=debug", false, "ngtcp2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_filter_for(c.variable, c.verbose).enabled(c.target, Level::Debug), c.debug_enabled)
        << c.variable.value_or("<unset>") << " " << c.target;
  }
}

}  // namespace
}  // namespace tevla
