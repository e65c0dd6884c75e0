// The HTTP 503 answer a forwarded connection gets while the local service is down: a one-line
// HTML page and its head with the exact Content-Length. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevla {

// The page body for local port `port`; its foot links `site_url` (scheme and host, no path).
std::string local_down_page(std::uint16_t port, std::string_view site_url);

// Head and page as written to the relay stream.
std::string local_down_response(std::uint16_t port, std::string_view site_url);

// The host name of an address like "https://example.com:8443/x": "example.com".
std::string url_host_name(std::string_view url);

}  // namespace tevla
