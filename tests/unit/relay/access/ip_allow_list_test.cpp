#include "relay/access/ip_allow_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevla::relay {
namespace {

namespace ip = boost::asio::ip;

TEST(IpAllowList, NetworkContains) {
  struct Case {
    const char* entry;
    const char* address;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/24", "10.0.0.255", true},
      {"10.0.0.0/24", "10.0.1.0", false},
      {"10.0.0.77/24", "10.0.0.1", true},  // host bits in the entry do not matter
      {"10.0.0.0/25", "10.0.0.127", true},
      {"10.0.0.0/25", "10.0.0.128", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // another family
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "fe80::1", true},
      {"::/0", "127.0.0.1", false},
      // An IPv4 visitor through a dual-stack socket is its IPv4 address.
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.0/8", "::ffff:127.9.9.9", true},
      {"127.0.0.1", "::ffff:127.0.0.2", false},
      // An IPv4-mapped entry is the IPv4 network it maps.
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:10.0.0.0/120", "10.0.0.200", true},
      {"::ffff:10.0.0.0/120", "10.0.1.1", false},
      {"::ffff:0:0/96", "192.0.2.1", true},
      {"::/0", "::ffff:192.0.2.1", false},  // v4 visitors meet only v4 (or mapped) entries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " ~ " + c.address);
    auto network = parse_allow_entry(c.entry);
    ASSERT_TRUE(network.ok()) << network.error().message();
    EXPECT_EQ(network_contains(*network, ip::make_address(c.address)), c.contained);
  }
}

TEST(IpAllowList, AnyEntryAdmits) {
  auto list = IpAllowList::parse({"127.0.0.1", " 10.1.0.0/16 ", "::1"});
  ASSERT_TRUE(list.ok()) << list.error().message();
  for (const char* admitted : {"127.0.0.1", "10.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(list->allows(ip::make_address(admitted))) << admitted;
  }
  for (const char* refused : {"127.0.0.2", "10.2.0.1", "::2"}) {
    EXPECT_FALSE(list->allows(ip::make_address(refused))) << refused;
  }
  auto empty = IpAllowList::parse({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->allows(ip::make_address("198.51.100.1")));
}

TEST(IpAllowList, BadEntryNamesItAndTheRule) {
  struct Case {
    std::vector<std::string> entries;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", "10.0.0.0/33"}, "invalid allow-list entry \"10.0.0.0/33\": the prefix length must be at most 32"},
      {{"::1/129"}, "invalid allow-list entry \"::1/129\": the prefix length must be at most 128"},
      {{"localhost"},
       "invalid allow-list entry \"localhost\": expected an IP address like 1.2.3.4 or a range like 10.0.0.0/24"},
      {{"10.0.0.0/x"}, "invalid allow-list entry \"10.0.0.0/x\": the part after '/' must be a number"},
      {{" "}, "invalid allow-list entry \" \": the entry is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto list = IpAllowList::parse(c.entries);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tevla::relay
