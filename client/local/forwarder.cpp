#include "client/local/forwarder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>

#include "client/capture/build_record.h"
#include "client/local/captured_pump.h"
#include "client/local/local_down_page.h"
#include "client/ui/message_lines.h"
#include "common/io/pump.h"
#include "common/io/quic_side.h"
#include "common/io/tcp_side.h"
#include "common/log.h"
#include "tevla/build_settings.h"

namespace tevla {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "tevla::tunnel";

// Connected by hand around Asio's wait for writability: Asio's own connect adds a poll on an
// outcome the reactor has just reported, per connection.
asio::awaitable<Result<tcp::socket>> connect_to(asio::ip::address address, std::uint16_t port) {
  const tcp::endpoint endpoint(address, port);
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);  // Asio's own descriptor: its close needs no epoll_ctl
  if (!ec) socket.native_non_blocking(true, ec);  // the mode Asio's operations would set anyway
  if (ec) co_return Error::from_error_code(ec);
  const int fd = socket.native_handle();
  // Interrupted, a non-blocking connect goes on all the same; its outcome comes as for EINPROGRESS.
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) < 0) {
    if (errno != EINPROGRESS && errno != EINTR) co_return Error::from_errno(errno);
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return Error::from_error_code(waited);
    int outcome = 0;
    socklen_t size = sizeof outcome;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &size) < 0) outcome = errno;
    if (outcome != 0) co_return Error::from_errno(outcome);
  }
  // Requests and answers are passed on as they come: Nagle would hold back each small write
  // until the previous one is acknowledged.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

asio::awaitable<void> answer_local_down(quic::Stream& relay_stream, std::uint16_t port) {
  const std::string response = local_down_response(port, build::kSiteUrl);
  Status written = co_await relay_stream.write(asio::buffer(response));
  if (!written.ok()) log::debug(kLogTarget, "Failed to send error response: {}", written.error().message());
  (void)co_await relay_stream.finish();
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_local_service(std::uint16_t port) {
  Result<tcp::socket> v4 = co_await connect_to(asio::ip::address_v4::loopback(), port);
  if (v4.ok()) co_return v4;
  Result<tcp::socket> v6 = co_await connect_to(asio::ip::address_v6::loopback(), port);
  if (v6.ok()) co_return v6;
  co_return std::move(v4).error();
}

asio::awaitable<void> forward_stream(quic::Stream relay_stream, std::uint16_t port, LocalDownFlag local_down_warned,
                                     std::shared_ptr<CaptureStore> store) {
  Result<tcp::socket> local = co_await connect_local_service(port);
  if (!local.ok()) {
    log::debug(kLogTarget, "Failed to connect to localhost:{} - {}", port, local.error().message());
    if (!local_down_warned->exchange(true)) {
      print_hint(fmt::format("localhost:{} is not responding — is your app running on that port?", port));
    }
    if (store) store->push(local_down_record(store->take_id(), capture_time_now(), port));
    co_await answer_local_down(relay_stream, port);
    co_return;
  }
  local_down_warned->store(false);
  if (store) {
    co_await pump_and_capture(io::TcpSide(std::move(*local)), io::QuicSide(std::move(relay_stream)), std::move(store));
    co_return;
  }
  (void)co_await io::pump_bidirectional_here(io::TcpSide(std::move(*local)), io::QuicSide(std::move(relay_stream)));
}

}  // namespace tevla
