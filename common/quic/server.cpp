// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/quic/server.h"

#include <gnutls/crypto.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/quic/detail/block_pool.h"
#include "common/quic/detail/connection_core.h"
#include "common/io/edge_wait.h"
#include "common/io/port_probe.h"
#include "common/quic/detail/route_datagram_size.h"
#include "common/quic/detail/shutdown_registry.h"
#include "common/quic/detail/stateless_reset.h"
#include "common/quic/detail/tls_session.h"
#include "common/quic/detail/udp_io.h"

namespace tevla::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::ConnectionCore;

namespace detail {

namespace {
constexpr std::size_t kCidLength = 17;
// A datagram's connection id is looked up in place: as a std::string key (17 bytes, past the
// short-string buffer) each lookup allocated. Only stored routes own a copy.
std::string_view cid_view(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
std::string cid_key(const std::uint8_t* data, std::size_t size) { return std::string(cid_view(data, size)); }
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
}  // namespace

class ServerCore : public std::enable_shared_from_this<ServerCore>, public Abandonable {
 public:
  ServerCore(asio::any_io_executor executor, ServerConfig config, std::shared_ptr<Credentials> credentials,
             std::shared_ptr<StatelessReset> reset)
      : executor_(executor),
        strand_(make_loop_strand(executor)),
        socket_(strand_),
        registry_(ShutdownRegistry::of(executor)),
        config_(std::move(config)),
        credentials_(std::move(credentials)),
        reset_(std::move(reset)) {}
  ~ServerCore() override { registry_->remove(this); }
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Waiting accepts and connections not yet taken (whose paths hold the endpoint) go.
  void abandon() override {
    auto waiters = std::exchange(waiters_, {});
    auto ready = std::exchange(ready_, {});
    auto writable = std::exchange(writable_waiters_, {});
  }

  Status open(const udp::endpoint& local) {
    boost::system::error_code ec;
    socket_.open(local.protocol(), ec);
    // For port 0 the option comes after the bind: Linux picks, for a UDP socket that has it, a
    // port that another such socket of the same user may hold, and two groups would then split
    // each other's datagrams. A plain socket gets a port no socket holds; its group joins it there.
    const bool reuse_before_bind = config_.reuse_port && local.port() != 0;
    const auto reuse_port = [&] {
      int on = 1;
      if (!ec && ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    };
    if (reuse_before_bind) reuse_port();
    if (!ec) socket_.bind(local, ec);
    if (config_.reuse_port && !reuse_before_bind) reuse_port();
    if (!ec) local_ = socket_.local_endpoint(ec);
    if (ec) return Error::from_error_code(ec).context(fmt::format("cannot bind UDP {}", local.address().to_string()));
    gso_ = probe_gso(socket_.native_handle());
    enlarge_socket_buffers(socket_.native_handle());
    enable_gro(socket_.native_handle());
    return ok_status();
  }

  void start() {
    registry_->add(shared_from_this());
    asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached);
  }

  const Strand& strand() const { return strand_; }
  udp::endpoint local_endpoint() const { return local_; }

  int send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t size, std::size_t segment) {
    // sendmsg on one descriptor is safe from several threads; the flag is only ever cleared.
    bool gso = gso_.load();
    int rv = send_datagrams(socket_.native_handle(), to, len, data, size, segment, gso);
    if (!gso) gso_.store(false);
    return rv;
  }
  bool gso() const { return gso_.load(); }

  // Calls each `ready` (on the endpoint's strand) once the shared socket takes datagrams again.
  // All connections that found it full share one wait.
  void wait_writable(std::function<void()> ready) {
    asio::dispatch(strand_, [self = shared_from_this(), ready = std::move(ready)]() mutable {
      self->writable_waiters_.push_back(std::move(ready));
      if (self->writable_wait_pending_) return;
      self->writable_wait_pending_ = true;
      self->socket_.async_wait(udp::socket::wait_write, [self](boost::system::error_code) {
        self->writable_wait_pending_ = false;
        auto waiters = std::exchange(self->writable_waiters_, {});
        for (auto& waiter : waiters) waiter();
      });
    });
  }

  void add_route(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& core) {
    std::lock_guard lock(routes_mutex_);
    routes_[cid_key(cid.data, cid.datalen)] = core;
  }
  std::shared_ptr<ConnectionCore> find_route(std::string_view key) {
    std::lock_guard lock(routes_mutex_);
    auto it = routes_.find(key);
    return it == routes_.end() ? nullptr : it->second.lock();
  }
  // Before start(): the other servers on this port (never this one), asked for the connection
  // ids this one does not know.
  void set_siblings(std::vector<std::weak_ptr<ServerCore>> siblings) { siblings_ = std::move(siblings); }
  void remove_route(const ngtcp2_cid& cid) {
    std::lock_guard lock(routes_mutex_);
    routes_.erase(cid_key(cid.data, cid.datalen));
  }
  void remove_routes(const std::vector<std::string>& keys) {
    std::lock_guard lock(routes_mutex_);
    for (const auto& k : keys) routes_.erase(k);
  }
  void connection_finished() {
    asio::post(strand_, [self = shared_from_this()] {
      --self->live_;
      self->maybe_stop();
    });
  }

  void accept(Handler<Result<Connection>> handler) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto serial = ++serial_;
    auto slot = cancellation_slot_of(handler);
    if (slot.is_connected()) {
      std::weak_ptr<ServerCore> weak = weak_from_this();
      slot.assign([weak, cancelled, serial](asio::cancellation_type) {
        cancelled->store(true);
        if (auto self = weak.lock()) {
          asio::post(self->strand_, [self, serial] {
            for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
              if (it->serial != serial) continue;
              complete<Result<Connection>>(std::move(it->handler), Error("accept cancelled", ErrorKind::Cancelled));
              self->waiters_.erase(it);
              break;
            }
          });
        }
      });
    }
    waiters_.push_back({std::move(handler), cancelled, serial});
    deliver();
  }

  void stop_resets() { resets_stopped_.store(true, std::memory_order_relaxed); }

  void close() {
    stop_resets();
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      for (auto& core : self->ready_) ConnectionCore::make_connection(core);  // dropping the handle closes it
      self->ready_.clear();
      self->deliver();
      self->maybe_stop();
    });
  }

 private:
  struct Waiter {
    Handler<Result<Connection>> handler;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::uint64_t serial;
  };

  // The path of one server-side connection: the shared socket and its routes.
  class Path : public DatagramPath {
   public:
    Path(std::shared_ptr<ServerCore> server, Strand strand) : server_(std::move(server)), strand_(std::move(strand)) {}
    int send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t size, std::size_t segment) override {
      return server_->send(to, len, data, size, segment);
    }
    void wait_writable(std::function<void()> ready) override {
      // The socket is shared: the endpoint waits on it, and the connection goes on on its strand.
      auto on_strand = [strand = strand_, ready = std::move(ready)]() mutable { asio::post(strand, std::move(ready)); };
      if (!server_) {
        on_strand();
        return;
      }
      server_->wait_writable(std::move(on_strand));
    }
    void release() override {
      if (!server_) return;
      server_->remove_routes(keys_);
      server_->connection_finished();
      server_.reset();
    }
    bool supports_gso() const override { return server_ && server_->gso(); }
    void on_cid(const ngtcp2_cid& cid, bool add, const std::shared_ptr<ConnectionCore>& core) {
      if (!server_) return;
      if (add) {
        keys_.push_back(cid_key(cid.data, cid.datalen));
        server_->add_route(cid, core);
      } else {
        server_->remove_route(cid);
      }
    }

   private:
    std::shared_ptr<ServerCore> server_;
    Strand strand_;
    std::vector<std::string> keys_;
  };

  // One connection's datagrams of a wake-up, copied out of the reader's buffers (which the next
  // round reuses) into recycled blocks, packed.
  struct Batch {
    struct Item {
      const std::uint8_t* data;
      std::size_t size;
      sockaddr_storage from;
      socklen_t from_len;
    };
    std::vector<Block> blocks;
    std::size_t used = 0;  // bytes of blocks.back() taken
    std::vector<Item> items;

    void add(const std::uint8_t* data, std::size_t size, const sockaddr* from, socklen_t from_len) {
      static_assert(DatagramReader::kMaxDatagram <= kBlockSize);
      if (blocks.empty() || used + size > kBlockSize) {
        blocks.push_back(take_block(kBlockSize));
        used = 0;
      }
      std::uint8_t* at = blocks.back().get() + used;
      std::memcpy(at, data, size);
      used += size;
      Item item{at, size, {}, from_len};
      std::memcpy(&item.from, from, from_len);
      items.push_back(item);
    }
  };

  // A datagram of one read round, still in the reader's buffers.
  struct Routed {
    ConnectionCore* core;
    const std::uint8_t* data;
    std::size_t size;
    const sockaddr* from;
    socklen_t from_len;
  };
  using Batches = std::unordered_map<ConnectionCore*, std::pair<std::shared_ptr<ConnectionCore>, Batch>>;

  static asio::awaitable<void> receive_loop(std::shared_ptr<ServerCore> self) {
    DatagramReader reader;
    std::vector<Routed> routed;
    bool drained = false;  // the last read emptied the socket: only a new edge brings more
    while (self->socket_.is_open()) {
      auto [ec] = co_await io::async_wait_readable(self->socket_, drained, asio::as_tuple(asio::use_awaitable));
      drained = false;
      if (ec || !self->socket_.is_open()) break;
      Batches batches;
      for (int round = 0; round < 4; ++round) {
        routed.clear();
        std::size_t n = reader.read(self->socket_.native_handle(),
                                    [&](const std::uint8_t* d, std::size_t s, const sockaddr* from, socklen_t len) {
                                      self->route(d, s, from, len, batches, routed);
                                    });
        // The reader's buffers are reused by the next round: the datagrams are copied out now.
        for (const auto& r : routed) batches[r.core].second.add(r.data, r.size, r.from, r.from_len);
        if (n < DatagramReader::kBatch) {
          drained = true;
          break;
        }
      }
      // Dispatched: a connection of this loop whose strand is idle takes its batch now, without
      // a scheduler pass; one of another loop gets it queued there.
      for (auto& [raw, entry] : batches) {
        asio::dispatch(raw->strand(), [core = std::move(entry.first), batch = std::move(entry.second)] {
          auto ts = now_ts();
          for (const auto& item : batch.items) {
            core->on_datagram(item.data, item.size, reinterpret_cast<const sockaddr*>(&item.from), item.from_len, ts);
          }
          core->after_io();
        });
      }
    }
  }

  void route(const std::uint8_t* data, std::size_t size, const sockaddr* from, socklen_t from_len, Batches& batches,
             std::vector<Routed>& routed) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0) return;
    const std::string_view key = cid_view(vc.dcid, vc.dcidlen);
    std::shared_ptr<ConnectionCore> core = find_route(key);
    // Another loop's connection whose peer moved to an address the kernel steers here: its
    // datagrams go to its strand like any other (only the socket differs).
    for (std::size_t i = 0; !core && i < siblings_.size(); ++i) {
      if (auto sibling = siblings_[i].lock()) core = sibling->find_route(key);
    }
    if (!core) {
      if ((data[0] & 0x80) == 0) {
        if (!resets_stopped_.load(std::memory_order_relaxed)) answer_unknown(vc, size, from, from_len);
        return;
      }
      core = create(data, size, from, from_len);
    }
    if (!core) return;
    auto& entry = batches[core.get()];
    if (!entry.first) entry.first = core;
    routed.push_back({core.get(), data, size, from, from_len});
  }

  // A short-header packet for a connection this process does not know (it may have been made by
  // the process before a restart): a stateless reset tells the peer at once that it is gone.
  void answer_unknown(const ngtcp2_version_cid& vc, std::size_t size, const sockaddr* from, socklen_t from_len) {
    ngtcp2_cid dcid;
    ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
    std::array<std::uint8_t, StatelessReset::kMaxSize> packet;
    std::size_t n = reset_->answer(dcid, size, packet);
    if (n == 0) return;
    log::debug("tevla_common::quic", "stateless reset sent for a connection this process does not know");
    send(from, from_len, packet.data(), n, n);
  }

  std::shared_ptr<ConnectionCore> create(const std::uint8_t* data, std::size_t size, const sockaddr* from,
                                         socklen_t from_len) {
    if (closed_) return nullptr;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, size) != 0) return nullptr;
    auto core = std::make_shared<ConnectionCore>(executor_, true, config_.transport);
    auto session = make_server_session(*credentials_, core->conn_ref(), config_.alpn);
    if (!session.ok()) {
      log::debug("tevla_common::quic", "cannot accept a connection: {}", session.error().message());
      return nullptr;
    }
    ngtcp2_callbacks callbacks{};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    core->fill_common(callbacks, settings, params);
    if (config_.transport.route_sized_datagrams) {
      apply_route_udp_payload(settings, same_host_udp_payload(from, from_len, DatagramReader::kMaxDatagram));
    }
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    settings.token = hd.token;
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    params.stateless_reset_token_present = 1;
    reset_->token(scid, params.stateless_reset_token);

    udp::endpoint remote;
    std::memcpy(remote.data(), from, from_len);
    remote.resize(from_len);
    ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                     {const_cast<sockaddr*>(from), from_len},
                     nullptr};
    ngtcp2_conn* conn = nullptr;
    int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                                    core.get());
    if (rv != 0) {
      gnutls_deinit(*session);
      log::debug("tevla_common::quic", "cannot accept a connection: {}", ngtcp2_strerror(rv));
      return nullptr;
    }
    core->adopt(conn, *session, credentials_);
    core->set_reset_token_source([reset = reset_](const ngtcp2_cid& cid, std::uint8_t* token) { reset->token(cid, token); });
    auto path_impl = std::make_unique<Path>(shared_from_this(), core->strand());
    auto* raw_path = path_impl.get();
    core->set_path(std::move(path_impl), local_, remote);
    std::weak_ptr<ConnectionCore> weak = core;
    core->set_on_cid([raw_path, weak](const ngtcp2_cid& cid, bool add) {
      if (auto c = weak.lock()) raw_path->on_cid(cid, add, c);
    });
    std::weak_ptr<ServerCore> weak_server = weak_from_this();
    core->set_on_established([weak_server](std::shared_ptr<ConnectionCore> c) {
      auto server = weak_server.lock();
      if (!server) return;
      asio::post(server->strand_, [server, c = std::move(c)] {
        if (server->closed_) {
          ConnectionCore::make_connection(c);  // dropping the handle closes it
          return;
        }
        server->ready_.push_back(c);
        server->deliver();
      });
    });
    raw_path->on_cid(hd.dcid, true, core);
    raw_path->on_cid(scid, true, core);
    ++live_;
    return core;
  }

  void deliver() {
    while (!waiters_.empty()) {
      Waiter& w = waiters_.front();
      if (w.cancelled->load()) {
        complete<Result<Connection>>(std::move(w.handler), Error("accept cancelled", ErrorKind::Cancelled));
      } else if (!ready_.empty()) {
        auto core = ready_.front();
        ready_.pop_front();
        complete<Result<Connection>>(std::move(w.handler), ConnectionCore::make_connection(core));
      } else if (closed_) {
        complete<Result<Connection>>(std::move(w.handler), Error("server closed", ErrorKind::Cancelled));
      } else {
        return;
      }
      waiters_.pop_front();
    }
  }

  void maybe_stop() {
    if (closed_ && live_ == 0 && socket_.is_open()) {
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
  }

  asio::any_io_executor executor_;
  Strand strand_;
  udp::socket socket_;
  std::shared_ptr<ShutdownRegistry::Members> registry_;
  udp::endpoint local_;
  ServerConfig config_;
  std::shared_ptr<Credentials> credentials_;
  // Its rate limit is used on the strand only; connections take tokens from any strand.
  std::shared_ptr<StatelessReset> reset_;
  std::atomic<bool> gso_{false};
  // Set from any thread when the port's sockets are about to close (see Server::stop_resets).
  std::atomic<bool> resets_stopped_{false};
  // On the strand: connections waiting for the socket to take datagrams again.
  std::vector<std::function<void()>> writable_waiters_;
  bool writable_wait_pending_ = false;

  // Fixed before start(), read by the receive loop only.
  std::vector<std::weak_ptr<ServerCore>> siblings_;
  std::mutex routes_mutex_;
  // Weak: a connection is kept alive by its timer, its handles and the accept queue, so that
  // stopping the runtime frees everything (no cycle through the endpoint).
  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>, CidHash, std::equal_to<>> routes_;

  // On the strand.
  std::deque<std::shared_ptr<ConnectionCore>> ready_;
  std::deque<Waiter> waiters_;
  std::uint64_t serial_ = 0;
  std::size_t live_ = 0;
  bool closed_ = false;
};

}  // namespace detail

namespace {

Result<std::shared_ptr<detail::ServerCore>> open_core(asio::any_io_executor executor, const udp::endpoint& local,
                                                      const ServerConfig& config) {
  TEVLA_TRY(auto credentials, detail::Credentials::from_files(config.certificate_file, config.key_file));
  TEVLA_TRY(auto reset, detail::StatelessReset::from_key_file(config.key_file));
  auto core = std::make_shared<detail::ServerCore>(executor, config, std::move(credentials),
                                                   std::make_shared<detail::StatelessReset>(std::move(reset)));
  TEVLA_CHECK(core->open(local));
  return core;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(asio::any_io_executor executor, udp::endpoint local, ServerConfig config) {
  TEVLA_TRY(auto core, open_core(executor, local, config));
  core->start();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Result<std::vector<std::unique_ptr<Server>>> Server::bind_group(std::vector<asio::any_io_executor> executors,
                                                                udp::endpoint local, ServerConfig config) {
  if (executors.empty()) return Error("a server group needs at least one executor", ErrorKind::InvalidInput);
  config.reuse_port = config.reuse_port || executors.size() > 1;
  // The group would admit another process's socket on the same port: refuse a port in use.
  if (config.reuse_port) {
    if (const auto held = io::port_held_elsewhere(local)) {
      return Error::from_error_code(held).context(fmt::format("cannot bind UDP {}", local.address().to_string()));
    }
  }
  std::vector<std::shared_ptr<detail::ServerCore>> cores;
  for (const auto& executor : executors) {
    TEVLA_TRY(auto core, open_core(executor, local, config));
    local = core->local_endpoint();  // port 0 asks once: the others share the port given
    cores.push_back(std::move(core));
  }
  std::vector<std::unique_ptr<Server>> servers;
  for (const auto& core : cores) {
    std::vector<std::weak_ptr<detail::ServerCore>> siblings;
    for (const auto& other : cores) {
      if (other != core) siblings.push_back(other);
    }
    core->set_siblings(std::move(siblings));
  }
  for (auto& core : cores) {
    core->start();
    servers.push_back(std::unique_ptr<Server>(new Server(std::move(core))));
  }
  return servers;
}

Server::Server(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}

Server::~Server() { core_->close(); }

asio::awaitable<Result<Connection>> Server::accept() {
  auto core = core_;
  auto start = [core](detail::Handler<Result<Connection>> h) { core->accept(std::move(h)); };
  auto result = co_await detail::on_strand<Result<Connection>>(core->strand(), std::move(start));
  co_return result;
}

udp::endpoint Server::local_endpoint() const { return core_->local_endpoint(); }

void Server::stop_resets() { core_->stop_resets(); }

void Server::close() { core_->close(); }

}  // namespace tevla::quic
