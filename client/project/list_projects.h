// Lists the account's projects over a QUIC connection of its own to the relay: connect as a
// tunnel session does, send ListProjects on one bidirectional stream, read the answer (at most
// 65536 bytes), close with code 0 and "listed". Never fails: every problem is Unavailable or
// Refused. Awaited on the main coroutine; it does not watch the shutdown signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "client/project/project_listing.h"

namespace tevla {

// `server` is "host:port".
boost::asio::awaitable<ProjectListing> list_projects(std::string server, std::string api_key);

// list_projects bounded by 70 seconds for the whole listing; when they pass, the listing is
// abandoned and counts as Unavailable.
boost::asio::awaitable<ProjectListing> list_projects_with_timeout(std::string server, std::string api_key);

}  // namespace tevla
