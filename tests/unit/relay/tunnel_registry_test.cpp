/*
 * Exercises how the registry hands out tunnel names, who may hold one and how long a generated
 * name stays reserved. The caller makes the Tunnel, open fills it in on success, find looks it up
 * by name and project, and close gives it up. Fixture's clock is a member moved by hand, so leases
 * run out without waiting; the last test uses the real clock to check the longest configurable
 * lifetime.
 */
#include "relay/tunnel_registry.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "common/validate.h"
#include "relay/config.h"

namespace tevla::relay {
namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

struct Fixture {
  Time now{};
  // The clock reads now through this, so a Fixture must stay where it was built, and a test moves
  // time by changing f.now.
  TunnelRegistry registry{seconds(100), [this] { return now; }};

  std::shared_ptr<Tunnel> open(NameIntent intent, std::string name, std::string account = "alice",
                               std::string project = "alpha") {
    auto tunnel = std::make_shared<Tunnel>();
    Status status = registry.open({intent, std::move(name), std::move(account), std::move(project)}, tunnel);
    return status.ok() ? tunnel : nullptr;
  }
};

TEST(TunnelRegistry, AssignGivesFreshValidEphemeralNames) {
  Fixture f;
  std::set<std::string> names, ids;
  for (int i = 0; i < 50; ++i) {
    auto tunnel = f.open(NameIntent::Assign, "");
    ASSERT_TRUE(tunnel);
    EXPECT_TRUE(validate_tunnel_name(tunnel->name).ok()) << tunnel->name;
    EXPECT_TRUE(tunnel->ephemeral);
    EXPECT_EQ(tunnel->expires_at, f.now + seconds(100));
    names.insert(tunnel->name);
    ids.insert(tunnel->tunnel_id);
    EXPECT_EQ(f.registry.find(tunnel->name, "alpha"), tunnel);
  }
  // Nothing closes the 50 tunnels, so the names are all held at once, and a set of 50 means that
  // none came up twice.
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(ids.size(), 50u);
}

TEST(TunnelRegistry, IntentsWhenTheNameIsFreeOrTaken) {
  struct Case {
    NameIntent intent;
    bool taken;
    bool refused;
    bool gets_name;
  };
  // The columns are intent, taken, refused and gets_name. A taken name refuses a Claim, while
  // Prefer and Resume succeed under another name, which is then ephemeral.
  const Case cases[] = {
      {NameIntent::Claim, false, false, true},   {NameIntent::Claim, true, true, false},
      {NameIntent::Prefer, false, false, true},  {NameIntent::Prefer, true, false, false},
      {NameIntent::Resume, false, false, true},  {NameIntent::Resume, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.intent) * 10 + c.taken);
    Fixture f;
    std::shared_ptr<Tunnel> holder;
    if (c.taken) holder = f.open(NameIntent::Claim, "api", "bob");
    auto tunnel = f.open(c.intent, "api");
    if (c.refused) {
      EXPECT_FALSE(tunnel);
      continue;
    }
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->name == "api", c.gets_name);
    EXPECT_EQ(tunnel->ephemeral, !c.gets_name);
    if (holder) {
      EXPECT_EQ(f.registry.find("api", "alpha"), holder);
    }
  }
}

TEST(TunnelRegistry, ClaimReasons) {
  Fixture f;
  auto tunnel = std::make_shared<Tunnel>();
  Status bad = f.registry.open({NameIntent::Claim, "My-App", "alice", "alpha"}, tunnel);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("lowercase letters"), std::string::npos) << bad.error().message();
  // The returned pointer is dropped at once, yet the name must count as taken below: it is held
  // until close, not for as long as the caller keeps the tunnel.
  ASSERT_TRUE(f.open(NameIntent::Claim, "api"));
  Status taken = f.registry.open({NameIntent::Claim, "api", "bob", "alpha"}, std::make_shared<Tunnel>());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "the tunnel name `api` is already in use in project `alpha`");
  // Names are per project.
  EXPECT_TRUE(f.open(NameIntent::Claim, "api", "bob", "beta-team"));
  // An invalid preferred name falls back to a fresh one.
  auto fallback = f.open(NameIntent::Prefer, "My-App");
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->name, "My-App");
}

TEST(TunnelRegistry, CloseFreesTheNameOnlyForItsOwner) {
  Fixture f;
  auto first = f.open(NameIntent::Claim, "api");
  f.registry.close(*first);
  EXPECT_EQ(f.registry.find("api", "alpha"), nullptr);
  auto second = f.open(NameIntent::Claim, "api");
  ASSERT_TRUE(second);
  f.registry.close(*first);  // a late close of the old tunnel leaves the new owner alone
  EXPECT_EQ(f.registry.find("api", "alpha"), second);
}

TEST(TunnelRegistry, EphemeralLifetimeStaysWithTheName) {
  Fixture f;
  auto first = f.open(NameIntent::Assign, "");
  const std::string name = first->name;
  // Closed before bob asks, so what keeps the name from him is the lease and not an open tunnel.
  f.registry.close(*first);

  f.now += seconds(60);
  // Another account cannot take the address while its lease runs.
  auto other = f.open(NameIntent::Prefer, name, "bob");
  EXPECT_NE(other->name, name);
  auto resumed = f.open(NameIntent::Resume, name);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->name, name);
  EXPECT_TRUE(resumed->ephemeral);
  // Opened at 0 with 100 seconds, the name still runs out at 100 and not at 160, because resuming
  // does not extend it. At 101 a resume gets a fresh name instead, which runs until 201.
  EXPECT_EQ(resumed->expires_at, first->expires_at);
  f.registry.close(*resumed);

  f.now += seconds(41);  // past the lifetime: the address is gone for good
  auto after = f.open(NameIntent::Resume, name);
  EXPECT_NE(after->name, name);
  EXPECT_TRUE(after->ephemeral);
  EXPECT_EQ(after->expires_at, f.now + seconds(100));
}

TEST(TunnelRegistry, TheLongestLifetimeTheConfigurationTakesLiesAhead) {
  // The longest duration the configuration accepts, found by bisection.
  std::uint64_t longest = 1, refused = std::uint64_t{1} << 40;
  ASSERT_TRUE(parse_duration("1s").ok());
  ASSERT_FALSE(parse_duration(fmt::format("{}s", refused)).ok());
  // The two assertions above set up what the loop keeps true: longest is accepted and refused is
  // rejected. middle lies strictly between them and replaces one or the other, so the gap shrinks
  // until they are neighbours. This relies on acceptance having a single threshold.
  while (refused - longest > 1) {
    const std::uint64_t middle = longest + (refused - longest) / 2;
    (parse_duration(fmt::format("{}s", middle)).ok() ? longest : refused) = middle;
  }
  const seconds lifetime(static_cast<seconds::rep>(longest));
  TunnelRegistry registry(lifetime);  // the real clock, as the relay runs it
  auto first = std::make_shared<Tunnel>();
  ASSERT_TRUE(registry.open({NameIntent::Assign, "", "alice", "alpha"}, first).ok());
  ASSERT_TRUE(first->expires_at);
  // A lifetime too long for the clock's counter would overflow when added to the current time and
  // could land in the past; a signed 64-bit count of nanoseconds reaches about 292 years.
  EXPECT_GT(*first->expires_at, std::chrono::steady_clock::now());
  registry.close(*first);
  // Its lease is still there for a resumption.
  auto resumed = std::make_shared<Tunnel>();
  ASSERT_TRUE(registry.open({NameIntent::Resume, first->name, "alice", "alpha"}, resumed).ok());
  EXPECT_EQ(resumed->name, first->name);
  EXPECT_EQ(resumed->expires_at, first->expires_at);
}

}  // namespace
}  // namespace tevla::relay
