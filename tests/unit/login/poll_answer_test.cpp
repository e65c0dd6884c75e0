/*
 * Feeds pairs of HTTP status and body to interpret_poll_answer and compares each outcome as text.
 * Flattening the variant into one line lets a single table cover every alternative along with the
 * data it carries. The status is judged before the body, and the body counts only under 200.
 */
#include "client/login/poll_answer.h"

#include <gtest/gtest.h>

namespace tevla::login {
namespace {

// The outcome as one comparable line.
std::string describe(const PollOutcome& outcome) {
  // std::visit requires a call for every alternative, so a new outcome that fits none of these
  // overloads stops the build here.
  struct {
    std::string operator()(const poll::Pending&) const { return "Pending"; }
    std::string operator()(const poll::SlowDown&) const { return "SlowDown"; }
    std::string operator()(const poll::Denied&) const { return "Denied"; }
    std::string operator()(const poll::Expired&) const { return "Expired"; }
    std::string operator()(const poll::Approved& a) const {
      // The organization is added only when present, so a null one and a missing one read the
      // same.
      return "Approved " + a.api_key + (a.organization ? " " + a.organization->slug + "/" + a.organization->name : "");
    }
    std::string operator()(const poll::Unusable& u) const { return "Unusable " + u.text; }
  } visitor;
  return std::visit(visitor, outcome);
}

// With 429 the body is ignored, even when empty, and any other status than 200 is unusable: 201
// with a pending body, and 503 with an approved one. An empty key counts as no key, and status
// words are case-sensitive. A repeated status is refused instead of letting the later "approved"
// win; column 28 is the end of the second key. An organization without a name spoils the whole
// answer, although the key itself was readable.
TEST(InterpretPollAnswer, StatusesAndBodies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {200, R"({"status":"pending"})", "Pending"},
      {200, R"({"status":"slow_down","api_key":null})", "SlowDown"},
      {200, R"({"status":"denied"})", "Denied"},
      {200, R"({"status":"expired"})", "Expired"},
      {200, R"({"status":"approved","api_key":"tvk_1"})", "Approved tvk_1"},
      {200, R"({"status":"approved","api_key":"tvk_1","organization":null})", "Approved tvk_1"},
      {200, R"({"organization":{"slug":"acme","name":"Acme Inc","x":1},"status":"approved","api_key":"k","more":[1]})",
       "Approved k acme/Acme Inc"},
      {200, R"({"status":"approved"})", "Unusable approved without a key"},
      {200, R"({"status":"approved","api_key":""})", "Unusable approved without a key"},
      {200, R"({"status":"Pending"})", "Unusable unknown status \"Pending\""},
      {200, "<html>busy</html>", "Unusable unreadable answer (expected value at line 1 column 1)"},
      {200, R"({"status":"pending","status":"approved"})",
       "Unusable unreadable answer (duplicate field `status` at line 1 column 28)"},
      {200, R"({"api_key":"k"})", "Unusable unreadable answer (missing field `status` at line 1 column 15)"},
      {200, R"({"status":"approved","api_key":"k","organization":{"slug":"a"}})",
       "Unusable unreadable answer (missing field `name` at line 1 column 62)"},
      {429, "", "SlowDown"},
      {429, "not json", "SlowDown"},
      {503, R"({"status":"approved","api_key":"k"})", "Unusable the server answered HTTP 503"},
      {201, R"({"status":"pending"})", "Unusable the server answered HTTP 201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(interpret_poll_answer(c.status, c.body)), c.expected) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace tevla::login
