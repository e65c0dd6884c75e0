/*
 * Checks how errors are built up, passed on and printed. An Error holds a message, a list of
 * causes and a kind; adding context makes a new outermost message and pushes the old one into the
 * causes. The half and quarter helpers give TEVLA_TRY a small call chain to carry an error
 * through.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tevla {
namespace {

TEST(ErrorReport, Layouts) {
  struct Case {
    Error error;
    std::string expected;
  };
  // A single cause is printed without a number, and two or more are numbered from 0. Further lines
  // of a cause align with its first, at 4 blanks without a number and 7 after "0: ".
  const Case cases[] = {
      {Error("plain"), "plain"},
      {Error("outer", {"inner"}), "outer\n\nCaused by:\n    inner"},
      {Error("outer", {"a", "b"}), "outer\n\nCaused by:\n    0: a\n    1: b"},
      {Error("outer", {"line1\nline2"}), "outer\n\nCaused by:\n    line1\n    line2"},
      {Error("outer", {"x\ny", "z"}), "outer\n\nCaused by:\n    0: x\n       y\n    1: z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_error_report(c.error), c.expected);
  }
}

TEST(ErrorChain, ContextKeepsKindAndOrder) {
  Error base = Error::from_errno(ENOENT);
  Error wrapped = base.context("reading config").context("loading");
  EXPECT_EQ(wrapped.message(), "loading");
  ASSERT_EQ(wrapped.causes().size(), 2u);
  EXPECT_EQ(wrapped.causes()[0], "reading config");
  // The newest context comes first and the original message last, while the kind of the innermost
  // error survives both wraps.
  EXPECT_EQ(wrapped.causes()[1], base.message());
  EXPECT_EQ(wrapped.kind(), ErrorKind::NotFound);
  EXPECT_EQ(wrapped.chain_text(), "loading: reading config: " + base.message());
}

Result<int> half(int x) {
  if (x % 2) return Error("odd", ErrorKind::InvalidInput);
  return x / 2;
}

Result<int> quarter(int x) {
  TEVLA_TRY(int h, half(x));
  TEVLA_TRY(int q, half(h));
  return q;
}

TEST(ResultValue, TryPropagatesFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3 and half(3) fails, so the error comes from the second TRY and quarter returns
  // it unchanged.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
  auto wrapped = quarter(6).context("quartering");
  EXPECT_EQ(wrapped.error().message(), "quartering");
  EXPECT_EQ(wrapped.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tevla
