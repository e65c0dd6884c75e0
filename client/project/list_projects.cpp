#include "client/project/list_projects.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/tunnel/relay_close.h"
#include "client/tunnel/relay_connection.h"
#include "common/log.h"
#include "common/protocol/exchange.h"
#include "common/protocol/message.h"

namespace tevla {

namespace asio = boost::asio;

namespace {

// Closes the listing's connection on every way out, an abandoned (timed out) listing included.
struct ClosesWhenDone {
  explicit ClosesWhenDone(quic::Connection connection) : handle(std::move(connection)) {}
  ClosesWhenDone(const ClosesWhenDone&) = delete;
  ClosesWhenDone& operator=(const ClosesWhenDone&) = delete;
  ~ClosesWhenDone() { handle.close(0, "listed"); }
  quic::Connection handle;
};

// Steps after the connection exists; the caller closes it whatever happens here.
asio::awaitable<ProjectListing> exchange_listing(quic::Connection& connection, std::string api_key) {
  auto stream = co_await connection.open_bidi();
  if (!stream.ok()) co_return UnavailableListing{};
  const std::string request = protocol::serialize_message(protocol::ListProjects{std::move(api_key)});
  if (auto written = co_await stream->write(asio::buffer(request), /*fin=*/true); !written.ok()) {
    co_return UnavailableListing{};
  }
  auto answer = co_await stream->read_to_end(protocol::kProjectListingAnswerLimit);
  if (!answer.ok()) co_return UnavailableListing{};
  ProjectListing listing =
      decode_project_listing(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
  co_return listing;
}

}  // namespace

asio::awaitable<ProjectListing> list_projects(std::string server, std::string api_key) {
  auto address = resolve_relay_address(server);
  if (!address.ok()) {
    log::debug("tevla::project", "project listing: {}", address.error().message());
    co_return UnavailableListing{};
  }
  auto connected = co_await connect_relay(*address);
  if (!connected.ok()) {
    log::debug("tevla::project", "project listing: could not connect: {}", connected.error().debug_text());
    co_return UnavailableListing{};
  }
  ClosesWhenDone connection{std::move(connected).connection()};
  ProjectListing listing = co_await exchange_listing(connection.handle, std::move(api_key));
  // The caller may end the process next: the relay is told before the listing returns.
  co_await close_relay_connection(connection.handle, "listed");
  co_return listing;
}

namespace {

// A plain record around the listing: the awaitable operators flatten variant results, which
// would merge the listing's own alternatives with the timer's.
struct FinishedListing {
  ProjectListing listing;
};

asio::awaitable<FinishedListing> finished_listing(std::string server, std::string api_key) {
  ProjectListing listing = co_await list_projects(std::move(server), std::move(api_key));
  co_return FinishedListing{std::move(listing)};
}

}  // namespace

asio::awaitable<ProjectListing> list_projects_with_timeout(std::string server, std::string api_key) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, protocol::kProjectListingDeadline);
  auto outcome = co_await (finished_listing(std::move(server), std::move(api_key)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (auto* finished = std::get_if<FinishedListing>(&outcome)) {
    ProjectListing listing = std::move(finished->listing);
    co_return listing;
  }
  log::debug("tevla::project", "project listing timed out after {}s", protocol::kProjectListingDeadline.count());
  co_return UnavailableListing{};
}

}  // namespace tevla
