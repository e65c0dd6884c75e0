// Public addresses of tunnels: "<name>--<project>.<domain>", written into `public_url` and read
// back from each visitor request's Host field. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevla::relay {

struct PublicHost {
  std::string name;
  std::string project;
};

// "http://<name>--<project>.<domain>:<port>", the port left out when it is 80.
std::string public_url(std::string_view name, std::string_view project, std::string_view domain, std::uint16_t port);

// The tunnel a Host field value points at: any port is ignored, letters compared without case,
// one trailing dot allowed. None when the host is not "<name>--<project>." under `domain`.
std::optional<PublicHost> parse_public_host(std::string_view host, std::string_view domain);

}  // namespace tevla::relay
