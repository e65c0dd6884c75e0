/*
 * Checks how a relay's answer to a project listing is sorted into listed, refused or unavailable,
 * and how a refusal is worded for the user. Answers are built with serialize_message, so the
 * decoder meets the same encoding the protocol code writes.
 */
#include "client/project/project_listing.h"

#include <gtest/gtest.h>

#include "common/protocol/message.h"

namespace tevla {
namespace {

using protocol::Message;

// The flag in AuthError decides between two outcomes: false gives a refusal that keeps its reason,
// true only an unavailable listing. Valid messages of another kind and broken text also end as
// unavailable.
TEST(DecodeProjectListing, MapsEachAnswer) {
  const std::string listed = protocol::serialize_message(
      protocol::Projects{{{"acme", "Acme"}, {"beta-team", "Beta"}}, "beta-team"});
  const auto listing = decode_project_listing(listed);
  const auto* projects = std::get_if<ListedProjects>(&listing);
  ASSERT_NE(projects, nullptr);
  ASSERT_EQ(projects->projects.size(), 2u);
  EXPECT_EQ(projects->projects[0].slug, "acme");
  EXPECT_EQ(projects->projects[1].slug, "beta-team");
  EXPECT_EQ(projects->default_slug, "beta-team");

  const auto refused = decode_project_listing(protocol::serialize_message(protocol::AuthError{"invalid key", false}));
  ASSERT_TRUE(std::holds_alternative<RefusedListing>(refused));
  EXPECT_EQ(std::get<RefusedListing>(refused).reason, "invalid key");

  const std::string unavailable[] = {
      protocol::serialize_message(protocol::AuthError{"try later", true}),  // a passing refusal
      protocol::serialize_message(protocol::DisconnectAck{}),               // not an answer to a listing
      protocol::serialize_message(protocol::ListProjects{"k"}),
      "{\"Projects\":",  // cut short
      "garbage",
      "",
  };
  for (const auto& answer : unavailable) {
    EXPECT_TRUE(std::holds_alternative<UnavailableListing>(decode_project_listing(answer))) << answer;
  }
}

// The prefix is recognized only when it matches exactly, including case and the space after the
// colon; anything close to it is prefixed again.
TEST(AuthFailureText, PrefixedOnce) {
  EXPECT_EQ(auth_failure_text("invalid key"), "Authentication failed: invalid key");
  EXPECT_EQ(auth_failure_text("Authentication failed: invalid key"), "Authentication failed: invalid key");
  EXPECT_EQ(auth_failure_text("Authentication failed:invalid key"),
            "Authentication failed: Authentication failed:invalid key");
  EXPECT_EQ(auth_failure_text("authentication failed: x"), "Authentication failed: authentication failed: x");
  EXPECT_EQ(auth_failure_text(""), "Authentication failed: ");
}

}  // namespace
}  // namespace tevla
