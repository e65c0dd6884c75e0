#include "relay/client_versions.h"

#include <gtest/gtest.h>

namespace tevla::relay {
namespace {

TEST(ClientVersions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.30.4", "0.30.4", 0},  {"0.9", "0.10", -1},   {"1.2", "1.2.0", 0},  {"1.2.1", "1.2", 1},
      {"0.31.0-beta", "0.31", 0}, {"v1", "1", std::nullopt}, {"", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
}

TEST(ClientVersions, PolicyFromConfiguration) {
  RelayConfig config = default_relay_config();
  EXPECT_FALSE(too_old_reason(config, "0.1.0"));
  EXPECT_FALSE(client_update_for(config, "0.1.0"));

  config.min_client_version = "0.30.0";
  config.latest_client_version = "0.31.0";
  config.release_notes_url = "http://notes.example/0.31";
  auto reason = too_old_reason(config, "0.29.9");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("client_too_old:", 0), 0u);
  EXPECT_NE(reason->find("0.30.0"), std::string::npos);
  EXPECT_FALSE(too_old_reason(config, "0.30.0"));
  EXPECT_FALSE(too_old_reason(config, std::nullopt));  // a client that does not say is let in

  struct Case {
    std::optional<std::string> version;
    protocol::UpdateStatus status;
  };
  const Case cases[] = {{"0.30.4", protocol::UpdateStatus::Available},
                        {"0.31.0", protocol::UpdateStatus::UpToDate},
                        {"0.32", protocol::UpdateStatus::UpToDate},
                        {std::nullopt, protocol::UpdateStatus::Unknown}};
  for (const Case& c : cases) {
    auto update = client_update_for(config, c.version);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->latest, "0.31.0");
    EXPECT_EQ(update->status, c.status);
    EXPECT_EQ(update->notes_url, config.release_notes_url);
  }
}

}  // namespace
}  // namespace tevla::relay
