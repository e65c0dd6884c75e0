// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/quic/client.h"

#include <gnutls/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/quic/detail/connection_core.h"
#include "common/io/edge_wait.h"
#include "common/quic/detail/route_datagram_size.h"
#include "common/quic/detail/tls_session.h"
#include "common/quic/detail/udp_io.h"

namespace tevla::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::ConnectionCore;

namespace {

// Length in bytes of the connection id the client picks for itself. QUIC version 1 allows at most
// 20, which is also the room an ngtcp2_cid has.
constexpr std::size_t kCidLength = 17;

// The client's own socket, connected to the server; its executor is the connection's strand.
class ClientPath : public detail::DatagramPath {
 public:
  // gso_ is probed on the handle of socket_, so socket_ must stay declared before gso_: members
  // are initialised in declaration order.
  explicit ClientPath(udp::socket socket) : socket_(std::move(socket)), gso_(detail::probe_gso(socket_.native_handle())) {
    detail::enlarge_socket_buffers(socket_.native_handle());
    detail::enable_gro(socket_.native_handle());
  }

  // The address arguments are ignored because the socket is connected and the kernel knows the
  // peer. Once release() has closed the socket the result is EBADF, without a system call on a
  // dead handle.
  int send(const sockaddr*, socklen_t, const std::uint8_t* data, std::size_t size, std::size_t segment) override {
    if (!socket_.is_open()) return EBADF;
    return detail::send_datagrams(socket_.native_handle(), nullptr, 0, data, size, segment, gso_);
  }
  // The error code is dropped, so ready also runs when release() or rebind() closes the socket
  // under the wait. A call to ready therefore does not prove that the socket is writable.
  void wait_writable(std::function<void()> ready) override {
    socket_.async_wait(udp::socket::wait_write, [ready = std::move(ready)](boost::system::error_code) { ready(); });
  }
  // Closing aborts the pending waits; receive_loop then finds the socket closed and ends.
  void release() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  bool supports_gso() const override { return gso_; }

  // Prepares a second socket completely before the old one is touched: each step runs only if the
  // ones before it succeeded, and an error among them returns with the old socket still in use.
  // adopt gets the new local address while the old socket is still in place.
  Status rebind(const std::function<Status(const udp::endpoint& new_local)>& adopt) override {
    if (!socket_.is_open()) return Error("the connection's socket is closed", ErrorKind::ConnectionReset);
    boost::system::error_code ec;
    udp::endpoint remote = socket_.remote_endpoint(ec);
    udp::socket fresh(socket_.get_executor());
    udp::endpoint local;
    if (!ec) fresh.open(remote.protocol(), ec);
    if (!ec) fresh.bind(wildcard_for(remote), ec);
    if (!ec) fresh.connect(remote, ec);
    if (!ec) local = fresh.local_endpoint(ec);
    if (ec) return Error::from_error_code(ec).context("cannot open a socket on another port");
    TEVLA_CHECK(adopt(local));
    // Buffer sizes and GRO belong to a socket, not to the path, so the fresh one needs them set
    // again.
    detail::enlarge_socket_buffers(fresh.native_handle());
    detail::enable_gro(fresh.native_handle());
    // The receive loop's wait on the old socket ends (aborted) and it goes on with this one.
    socket_.close(ec);
    // Assigned into the same member, because receive_loop holds a reference to socket_ and must
    // see the new handle through it.
    socket_ = std::move(fresh);
    return ok_status();
  }

  udp::socket& socket() { return socket_; }
  // The address family has to match the peer's, or connecting the socket would fail. Port 0 lets
  // the system choose a free port.
  static udp::endpoint wildcard_for(const udp::endpoint& remote) {
    return {remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v4::any()),
            0};
  }

 private:
  udp::socket socket_;
  bool gso_;
};

// Feeds received datagrams to the core until the socket is closed or a wait fails. The shared_ptr
// held by the coroutine keeps the core alive while it is suspended.
asio::awaitable<void> receive_loop(std::shared_ptr<ConnectionCore> core, ClientPath* path) {
  detail::DatagramReader reader;
  auto& socket = path->socket();
  bool drained = false;  // the last read emptied the socket: only a new edge brings more
  while (socket.is_open()) {
    auto [ec] = co_await io::async_wait_readable(socket, drained, asio::as_tuple(asio::use_awaitable));
    drained = false;
    if (!socket.is_open()) break;
    // Both release() and rebind() abort the wait; the open check above tells them apart, so an
    // abort seen here means that a new socket is in place.
    if (ec == asio::error::operation_aborted) continue;  // the path moved to a fresh socket
    if (ec) break;
    auto ts = detail::now_ts();
    std::size_t total = 0;
    // Several batches, then a flush: acknowledgements and credit go out once per burst.
    for (int round = 0; round < 4 && socket.is_open(); ++round) {
      std::size_t n = reader.read(socket.native_handle(), [&](const std::uint8_t* d, std::size_t s, const sockaddr* from,
                                                              socklen_t len) { core->on_datagram(d, s, from, len, ts); });
      total += n;
      // A batch that is not full means the socket has been emptied, so the next wait needs a new
      // edge. After four full batches drained stays false, and the next wait must not count on
      // one, since datagrams may still be queued.
      if (n < detail::DatagramReader::kBatch) {
        drained = true;
        break;
      }
    }
    if (total > 0) core->after_io();
  }
}

// GnuTLS passes only the session, so the core is found through the session pointer, which holds
// the ngtcp2_crypto_conn_ref given to make_client_session. GnuTLS takes 0 as acceptance and ends
// the handshake on any other result.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnectionCore*>(ref->user_data)->on_verify_certificate(session);
}

// length must not exceed the fixed array inside ngtcp2_cid, 20 bytes; the callers pass 18 and 17.
void random_cid(ngtcp2_cid& cid, std::size_t length) {
  cid.datalen = length;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, length);
}

}  // namespace

asio::awaitable<ConnectResult> connect(udp::endpoint remote, ClientConfig config) {
  using Stage = ConnectFailure::Stage;
  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<ConnectionCore>(executor, false, config.transport);

  // Built on the core's strand, so the socket's completions run where ngtcp2 is driven.
  udp::socket socket(core->strand());
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.bind(ClientPath::wildcard_for(remote), ec);
  if (ec) co_return ConnectFailure{Stage::Endpoint, Error::from_error_code(ec).context("cannot create the UDP socket")};
  // Connecting a UDP socket sends nothing. It fixes the peer and makes the system choose the local
  // address, which ngtcp2 needs for its path.
  socket.connect(remote, ec);
  udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) co_return ConnectFailure{Stage::Start, Error::from_error_code(ec).context("cannot reach the server")};

  auto credentials = detail::Credentials::empty();
  if (!credentials.ok()) co_return ConnectFailure{Stage::Tls, std::move(credentials).error()};
  auto session = detail::make_client_session(**credentials, core->conn_ref(), config.alpn, config.server_name,
                                             verify_peer);
  if (!session.ok()) co_return ConnectFailure{Stage::Tls, std::move(session).error()};

  ngtcp2_callbacks callbacks{};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  core->fill_common(callbacks, settings, params);
  if (config.transport.route_sized_datagrams) {
    detail::apply_route_udp_payload(
        settings, detail::same_host_udp_payload(remote.data(), static_cast<socklen_t>(remote.size()),
                                                detail::DatagramReader::kMaxDatagram));
  }
  // A client needs these two callbacks besides the common ones: one starts the handshake, the
  // other handles a server's Retry packet.
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  ngtcp2_cid dcid, scid;
  // The server has not named itself yet, so the client invents the first destination id; QUIC
  // requires at least 8 unpredictable bytes there.
  random_cid(dcid, 18);
  random_cid(scid, kCidLength);
  // The path only borrows the addresses, so local and remote must stay alive through the call
  // below.
  ngtcp2_path path{{const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                   {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
                   nullptr};
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                  nullptr, core.get());
  if (rv != 0) {
    // The session has no owner until adopt(), so this exit has to free it by hand.
    gnutls_deinit(*session);
    co_return ConnectFailure{Stage::Start, Error(ngtcp2_strerror(rv)).context("cannot start the QUIC connection")};
  }
  // The verifier and the path must be in place before the receive loop and the first flush start,
  // since both can lead into the core's callbacks.
  core->adopt(conn, *session, *credentials);
  core->set_verifier(std::move(config.verify_certificate));
  auto client_path = std::make_unique<ClientPath>(std::move(socket));
  auto* raw_path = client_path.get();
  core->set_path(std::move(client_path), local, remote);

  asio::co_spawn(core->strand(), receive_loop(core, raw_path), asio::detached);
  // In QUIC the client speaks first, so the flush is not left to wait for input. It is posted
  // because this coroutine may be running outside the strand.
  asio::post(core->strand(), [core] { core->flush(); });
  auto start = [core](detail::Handler<Status> h) { core->wait_established(std::move(h)); };
  Status established = co_await detail::on_strand<Status>(core->strand(), std::move(start));
  if (established.ok()) co_return ConnectionCore::make_connection(core);
  Error error = std::move(established).error();
  // Here the wait ended but the attempt may still be going, so it is closed explicitly. A
  // cancelled wait is reported as stage Timeout too; the error's kind tells the two apart.
  if (error.kind() == ErrorKind::TimedOut || error.kind() == ErrorKind::Cancelled) {
    core->close(0, "");
    co_return ConnectFailure{Stage::Timeout, std::move(error)};
  }
  co_return ConnectFailure{Stage::Handshake, std::move(error)};
}

}  // namespace tevla::quic
