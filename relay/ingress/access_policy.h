// What a tunnel asks of its visitors, applied by the ingress to every request of the tunnel:
// a check on each request head that may answer the request itself (without the request ever
// reaching the client), and a rewrite of each response head before it reaches the visitor.
// The base class allows everything and changes nothing.
// Implementations are immutable once built and shared by every visitor connection of a tunnel:
// both hooks may run on several threads at once.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>

#include "relay/ingress/http_framer.h"

namespace tevla::relay {

// A complete response the relay sends by itself: head and body bytes, and the status to report.
struct RelayAnswer {
  int status = 0;
  std::string bytes;
};

class AccessPolicy {
 public:
  AccessPolicy() = default;
  virtual ~AccessPolicy() = default;
  AccessPolicy(const AccessPolicy&) = delete;
  AccessPolicy& operator=(const AccessPolicy&) = delete;

  // Called once per request head, before any byte of the request is forwarded. An answer is
  // sent to the visitor instead of forwarding; the visitor connection then ends after it.
  virtual std::optional<RelayAnswer> check_request(const HttpHead& request,
                                                   const boost::asio::ip::address& visitor) const {
    (void)request;
    (void)visitor;
    return std::nullopt;
  }

  // Called once per response head from the client (interim 1xx heads included). `head_bytes`
  // is the head exactly as received, through the blank line; the rewrite replaces it in place.
  virtual void rewrite_response_head(const HttpHead& response, std::string& head_bytes) const {
    (void)response;
    (void)head_bytes;
  }
};

}  // namespace tevla::relay
