/*
 * Assembles the relay from its parts and drives them: QUIC servers and visitor listeners, one of
 * each per event loop, around one registry, one set of live connections and one current
 * configuration. Starting binds the sockets and fills the two contexts through which visitor and
 * client handling reach that shared state. Running then accepts on every loop at once. A reload
 * swaps the configuration as a whole and ends tunnels it no longer allows, while shutdown closes
 * the servers, which lets the accept loops finish.
 */
#include "relay/relay_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sys/resource.h>

#include <optional>
#include <set>

#include "common/log.h"
#include "relay/relay_notices.h"

namespace tevla::relay {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "tevla_relay";
// How long a client whose tunnel was revoked may take to close the connection itself before the
// relay does.
constexpr std::chrono::seconds kServerDisconnectGrace{5};

// Only IP literals parse here, as no name lookup is made; "localhost" is the one name accepted,
// and it means IPv4 loopback.
Result<asio::ip::address> address_of(const ListenAddress& listen) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(listen.host == "localhost" ? "127.0.0.1" : listen.host, ec);
  if (ec) return Error(fmt::format("`{}` is not an IP address", listen.host), ErrorKind::InvalidInput);
  return address;
}

// Tunnel clients keep the connection alive every 15 s; a minute of silence means the client is gone.
quic::TransportSettings relay_transport() {
  quic::TransportSettings transport;
  transport.max_bidi_streams = 100;
  transport.max_uni_streams = 100;
  // Four keepalive intervals, so a few lost keepalives do not end a healthy connection.
  transport.idle_timeout = std::chrono::seconds(60);
  return transport;
}

// The soft limit on open descriptors, from which the default visitor cap is derived. When it
// cannot be read or is unlimited, 1,048,576 stands in, so the caller always has a finite number to
// work with.
std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return limit.rlim_cur;
}

// Why `tunnel` may no longer stay open under `config`, shown to its user; none while it may.
std::optional<std::string> revocation_reason(const RelayConfig& config, const Tunnel& tunnel) {
  // A missing account leaves key_kept false and so gives the same reason as a removed key. This
  // also means the account pointer is not null once the key check has passed, which the project
  // lookup relies on.
  const Account* account = config.find_account(tunnel.account);
  bool key_kept = false;
  if (account) {
    for (const std::string& hash : account->key_hashes) key_kept = key_kept || hash == tunnel.key_hash;
  }
  if (!key_kept) return "The API key of this tunnel was revoked.";
  if (!account->find_project(tunnel.project)) {
    return fmt::format("The project `{}` of this tunnel is no longer available to its API key.", tunnel.project);
  }
  return std::nullopt;
}

}  // namespace

// The configuration is copied into config_, not moved, because registry_ is initialised after it
// and still reads the lifetime from the parameter.
RelayService::RelayService(std::vector<asio::any_io_executor> loops, RelayConfig config)
    : loops_(std::move(loops)),
      config_(std::make_shared<const RelayConfig>(config)),
      registry_(config.ephemeral_lifetime) {}

RelayService::~RelayService() = default;

// Any failure returns early and the half-built service is destroyed with its unique_ptr, so
// callers get either a service with both listeners bound or an error.
Result<std::unique_ptr<RelayService>> RelayService::start(std::vector<asio::any_io_executor> loops,
                                                         RelayConfig config) {
  if (loops.empty()) return Error("the relay needs at least one event loop", ErrorKind::InvalidInput);
  std::unique_ptr<RelayService> service(new RelayService(loops, config));

  TEVLA_TRY(auto quic_address, address_of(config.quic_listen));
  quic::ServerConfig server;
  server.certificate_file = config.certificate_file;
  server.key_file = config.private_key_file;
  server.alpn = {"h3"};
  server.transport = relay_transport();
  std::vector<asio::any_io_executor> quic_executors;
  // One strand per loop, in the order of the loops: accept_clients uses the same index for the
  // loop and its QUIC server.
  for (const auto& loop : loops) quic_executors.push_back(asio::make_strand(loop));
  auto bound = quic::Server::bind_group(std::move(quic_executors), {quic_address, config.quic_listen.port}, server);
  if (!bound.ok()) {
    return std::move(bound).error().context(fmt::format("Cannot listen for QUIC on {}", config.quic_listen.text()));
  }
  service->quic_ = std::move(bound).value();

  TEVLA_TRY(auto http_address, address_of(config.http_listen));
  auto ingress_context = std::make_shared<IngressContext>();
  // A plain pointer into the service, so the service must outlive whatever uses this context. The
  // service lives on the heap, so the address stays good when its unique_ptr moves.
  ingress_context->registry = &service->registry_;
  ingress_context->public_domain = config.public_domain;
  ingress_context->header_timeout = config.visitor_header_timeout;
  ingress_context->keepalive_timeout = config.visitor_keepalive_timeout;
  ingress_context->stream_timeout = config.visitor_stream_timeout;
  // A configured cap wins; otherwise it follows from the descriptors this process may open.
  ingress_context->max_connections = config.max_visitor_connections.value_or(
      default_max_visitor_connections(descriptor_limit()));
  ingress_context->max_connections_per_tunnel = config.max_visitor_connections_per_tunnel;
  ingress_context->report = [](const std::shared_ptr<Tunnel>& tunnel, ExchangeReport report) {
    // On the connection's strand: opening and writing the log's stream switch no threads.
    send_request_log(tunnel->connection.executor(), tunnel, std::move(report));
  };
  const asio::ip::tcp::endpoint http_listen{http_address, config.http_listen.port};
  TEVLA_TRY(service->ingress_, IngressServer::bind_group(loops, http_listen, std::move(ingress_context)));
  // Read after binding, so it holds the real port even when the configured one is 0. Without a
  // configured public port, the tunnels' URLs use this one.
  const asio::ip::tcp::endpoint http_local = service->ingress_.front()->local_endpoint();

  auto sessions = std::make_shared<SessionContext>();
  RelayService* self = service.get();
  // Asks for the configuration at each call instead of keeping a copy, so sessions see what the
  // last reload installed.
  sessions->config = [self] { return self->config(); };
  sessions->registry = &service->registry_;
  sessions->live = service->live_;
  sessions->public_domain = config.public_domain;
  sessions->public_port = config.public_port.value_or(http_local.port());
  service->sessions_ = std::move(sessions);
  return service;
}

asio::ip::udp::endpoint RelayService::quic_endpoint() const { return quic_.front()->local_endpoint(); }
asio::ip::tcp::endpoint RelayService::http_endpoint() const { return ingress_.front()->local_endpoint(); }

// The lock covers only the copy of the pointer. A caller keeps a consistent snapshot alive for as
// long as it holds it, even if a reload replaces config_ meanwhile.
std::shared_ptr<const RelayConfig> RelayService::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// Each client gets a strand of its own on this loop and runs detached, so a slow session does not
// hold up the next accept.
asio::awaitable<void> RelayService::accept_clients(std::size_t loop) {
  for (;;) {
    auto connection = co_await quic_[loop]->accept();
    // Fails only once the server is closed (its error is kind Cancelled too): retrying would
    // spin here and keep the runtime from ever running out of work.
    if (!connection.ok()) co_return;
    log::debug(kLog, "Client connection from {}", connection->remote_endpoint().address().to_string());
    asio::co_spawn(asio::make_strand(loops_[loop]), serve_client_connection(std::move(connection).value(), sessions_),
                   asio::detached);
  }
}

asio::awaitable<void> RelayService::run() {
  using Task = decltype(asio::co_spawn(loops_.front(), accept_clients(0), asio::deferred));
  // Deferred operations do not start until the group launches them, so all of them begin together:
  // four loops give eight tasks. Waiting for all means run() returns only when every accept loop
  // and every listener has ended.
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    tasks.push_back(asio::co_spawn(loops_[i], accept_clients(i), asio::deferred));
    tasks.push_back(asio::co_spawn(ingress_[i]->executor(), ingress_[i]->serve(), asio::deferred));
  }
  (void)co_await asio::experimental::make_parallel_group(std::move(tasks))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

std::vector<std::string> RelayService::reload(RelayConfig config) {
  std::vector<std::string> notes;
  // Kept for the comparisons below, which must all come before config is moved into its shared
  // copy.
  std::shared_ptr<const RelayConfig> old = this->config();
  auto differs = [&](bool changed, const char* key) {
    if (changed) notes.push_back(fmt::format("`{}` changes at the next start", key));
  };
  differs(config.quic_listen.text() != old->quic_listen.text(), "quic_listen");
  differs(config.http_listen.text() != old->http_listen.text(), "http_listen");
  differs(config.certificate_file != old->certificate_file, "certificate");
  differs(config.private_key_file != old->private_key_file, "private_key");
  differs(config.public_domain != old->public_domain, "public_domain");
  differs(config.public_port != old->public_port, "public_port");
  differs(config.visitor_header_timeout != old->visitor_header_timeout, "visitor_header_timeout");
  differs(config.visitor_keepalive_timeout != old->visitor_keepalive_timeout, "visitor_keepalive_timeout");
  differs(config.visitor_stream_timeout != old->visitor_stream_timeout, "visitor_stream_timeout");
  differs(config.max_visitor_connections != old->max_visitor_connections, "max_visitor_connections");
  differs(config.max_visitor_connections_per_tunnel != old->max_visitor_connections_per_tunnel,
          "max_visitor_connections_per_tunnel");
  differs(config.event_loops != old->event_loops, "event_loops");
  registry_.set_ephemeral_lifetime(config.ephemeral_lifetime);
  auto fresh = std::make_shared<const RelayConfig>(std::move(config));
  {
    // Held only for the swap; the tunnels are closed without the lock, so readers of the
    // configuration are not blocked meanwhile.
    std::lock_guard lock(mutex_);
    config_ = fresh;
  }
  // Open tunnels are checked against the new configuration after it is installed, so a session
  // that asks for it from now on already sees the new accounts.
  for (const auto& tunnel : registry_.tunnels()) {
    auto reason = revocation_reason(*fresh, *tunnel);
    if (!reason) continue;
    log::debug(kLog, "Tunnel {} ({}) ends: {}", tunnel->tunnel_id, tunnel->name, *reason);
    registry_.close(*tunnel);
    // Returns at once and takes the reason by move, so the log line above has to come first. The
    // notice and its grace period run as a task on the first loop.
    send_server_disconnect(loops_.front(), tunnel, std::move(*reason), kServerDisconnectGrace);
  }
  return notes;
}

// Two passes over the QUIC servers: stop_resets() has been called on every one of them before the
// first is closed.
void RelayService::shutdown() {
  for (const auto& server : quic_) server->stop_resets();
  for (const auto& server : quic_) server->close();
  for (const auto& tunnel : registry_.tunnels()) registry_.close(*tunnel);
  // Reaches connections that have no tunnel in the registry yet, through the object shared with
  // the sessions.
  live_->close_all(kCloseRelayRestarting, "relay restarting");
  for (const auto& ingress : ingress_) {
    // Each listener is closed on its own executor, not on the calling thread. The pointer is not
    // owning, so the service must stay alive until these calls have run.
    asio::dispatch(ingress->executor(), [ingress = ingress.get()] { ingress->close(); });
  }
}

}  // namespace tevla::relay
