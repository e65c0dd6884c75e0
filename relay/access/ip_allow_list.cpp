/*
 * Parses allow-list entries into networks and admits a visitor by comparing the leading bits of
 * its address with them. Entry and visitor both pass through unmapped first, so prefix_equal is
 * only handed byte arrays of one family. parse gives up at the first bad entry, so a list is never
 * built from part of its input.
 */
#include "relay/access/ip_allow_list.h"

#include <fmt/format.h>

#include <algorithm>

namespace tevla::relay {
namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

AllowNetwork unmapped(AllowNetwork network) {
  if (network.address.is_v6() && network.address.to_v6().is_v4_mapped() && network.prefix_length >= 96) {
    network.address = ip::make_address_v4(ip::v4_mapped, network.address.to_v6());
    network.prefix_length -= 96;
  }
  return network;
}

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  // For a /20, two whole bytes are compared and then four bits under the mask 0xF0. A /0 compares
  // nothing and matches.
  const std::size_t whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = bits % 8;
  // An IPv4 /32 must leave here, as a[whole] would lie past the end of the array.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool network_contains(const AllowNetwork& entry, const ip::address& visitor) {
  const AllowNetwork network = unmapped(entry);
  const ip::address address = unmapped(visitor);
  if (network.address.is_v4() && address.is_v4()) {
    return prefix_equal(network.address.to_v4().to_bytes(), address.to_v4().to_bytes(), network.prefix_length);
  }
  if (network.address.is_v6() && address.is_v6()) {
    return prefix_equal(network.address.to_v6().to_bytes(), address.to_v6().to_bytes(), network.prefix_length);
  }
  return false;
}

Result<IpAllowList> IpAllowList::parse(const std::vector<std::string>& entries) {
  IpAllowList list;
  for (const std::string& entry : entries) {
    auto network = parse_allow_entry(entry);
    if (!network.ok()) {
      return Error(fmt::format("invalid allow-list entry \"{}\": {}", entry, network.error().message()),
                   ErrorKind::InvalidInput);
    }
    list.networks_.push_back(*network);
  }
  return list;
}

bool IpAllowList::allows(const ip::address& address) const {
  if (networks_.empty()) return true;
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const AllowNetwork& network) { return network_contains(network, address); });
}

}  // namespace tevla::relay
