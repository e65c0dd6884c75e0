// The addresses a tunnel admits: a list of networks (IPv4 or IPv6 address with a prefix length).
// An IPv4 visitor seen through a dual-stack socket (::ffff:a.b.c.d) counts as its IPv4 address,
// and an IPv4-mapped entry as the IPv4 network it maps, so both spellings meet.
// Immutable after parse; safe to share between threads.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/validate.h"

namespace tevla::relay {

// Whether `address` lies in `network`; an address of the other family never does.
bool network_contains(const AllowNetwork& network, const boost::asio::ip::address& address);

class IpAllowList {
 public:
  // Each entry by the allow-list rule; the first bad one fails with its text and the rule's message.
  static Result<IpAllowList> parse(const std::vector<std::string>& entries);

  bool empty() const { return networks_.empty(); }
  // An empty list admits everyone.
  bool allows(const boost::asio::ip::address& address) const;

 private:
  std::vector<AllowNetwork> networks_;
};

}  // namespace tevla::relay
