#include "common/quic/detail/connection_core.h"

#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "common/quic/detail/connection_core_tuning.h"

namespace tevla::quic::detail {

namespace {

constexpr std::uint64_t kActiveConnectionIds = 8;  // ngtcp2's most (its pool); see fill_common
// The shortest wait once nothing is left to send: what falls due then is an acknowledgement that
// the next answer usually carries, or an unhurried notice. With 1 ms, a connection answering
// every few hundred microseconds woke once a millisecond for nothing and re-armed its timer twice
// (half a timer system call per request); the peer allows for our 25 ms.
constexpr std::chrono::nanoseconds kDrainedMinWait = std::chrono::milliseconds(5);
// How long close() waits for written data to be acknowledged before it closes anyway.
constexpr std::chrono::nanoseconds kCloseDrainLimit = std::chrono::seconds(1);

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return core_of(ref->user_data)->ngtcp2(); }

void rand_cb(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, size);
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* u) { return core_of(u)->on_stream_open(id); }
int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t size,
                        void* u, void*) {
  return core_of(u)->on_recv_stream_data(flags, id, data, size);
}
int acked_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t size, void* u, void*) {
  return core_of(u)->on_acked(id, offset, size);
}
int stream_close_cb(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* u, void*) {
  return core_of(u)->on_stream_close(id);
}
int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* u, void*) {
  return core_of(u)->on_stream_reset(id, final_size, code);
}
int stop_sending_cb(ngtcp2_conn*, int64_t id, uint64_t code, void* u, void*) {
  return core_of(u)->on_stop_sending(id, code);
}
int extend_bidi_cb(ngtcp2_conn*, uint64_t, void* u) { return core_of(u)->on_extend_max_streams(true); }
int extend_uni_cb(ngtcp2_conn*, uint64_t, void* u) { return core_of(u)->on_extend_max_streams(false); }
int extend_stream_data_cb(ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
  return core_of(u)->on_extend_max_stream_data(id);
}
int handshake_completed_cb(ngtcp2_conn*, void* u) { return core_of(u)->on_handshake_completed(); }
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
  return core_of(u)->on_new_cid(cid, token, len);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) { return core_of(u)->on_remove_cid(cid); }
int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
  return core_of(u)->on_stateless_reset();
}

std::pair<sockaddr_storage, socklen_t> to_sockaddr(const asio::ip::udp::endpoint& e) {
  sockaddr_storage storage{};
  std::memcpy(&storage, e.data(), e.size());
  return {storage, static_cast<socklen_t>(e.size())};
}

}  // namespace

// A connection's work is a chain (datagram, stream completions, coroutine, flush); handing each
// link to a freshly woken thread cost more than the work itself.
Strand make_loop_strand(const asio::any_io_executor& executor) {
  auto& loop = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  return asio::make_strand(asio::prefer(loop.get_executor(), asio::execution::relationship.continuation));
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// ---- handles ---------------------------------------------------------------------------------

StreamHandle::~StreamHandle() {
  auto c = core;
  auto s = state;
  bool requeue = accepted && !used.load();
  // Let go of by a coroutine that run_gathered resumed: the core is between operations there, as
  // in a handler of its own, so the release need not wait a scheduler pass.
  if (c->strand().running_in_this_thread() && c->resuming_gathered()) {
    c->release_stream(s, requeue);
    return;
  }
  asio::post(c->strand(), [c, s, requeue] { c->release_stream(s, requeue); });
}

ConnectionOwner::~ConnectionOwner() { core->close(0, ""); }

Connection ConnectionCore::make_connection(std::shared_ptr<ConnectionCore> core) {
  return Connection(std::make_shared<ConnectionOwner>(std::move(core)));
}

// ---- setup -----------------------------------------------------------------------------------

ConnectionCore::ConnectionCore(asio::any_io_executor executor, bool is_server, TransportSettings settings)
    : strand_(make_loop_strand(executor)),
      registry_(ShutdownRegistry::of(executor)),
      is_server_(is_server),
      settings_(settings),
      timer_(strand_) {
  bidi_credit_.limit = bidi_credit_.granted = settings_.max_bidi_streams;
  uni_credit_.limit = uni_credit_.granted = settings_.max_uni_streams;
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
}

ConnectionCore::~ConnectionCore() {
  registry_->remove(this);
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

void ConnectionCore::fill_common(ngtcp2_callbacks& cb, ngtcp2_settings& settings,
                                 ngtcp2_transport_params& params) const {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.recv_stateless_reset = stateless_reset_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.extend_max_local_streams_bidi = extend_bidi_cb;
  cb.extend_max_local_streams_uni = extend_uni_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;

  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_window = settings_.connection_receive_window;
  settings.max_stream_window = settings_.stream_receive_window;
  if (settings_.handshake_timeout.count() > 0) {
    settings.handshake_timeout = static_cast<ngtcp2_duration>(settings_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  }

  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = settings_.max_bidi_streams;
  params.initial_max_streams_uni = settings_.max_uni_streams;
  params.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
  params.initial_max_stream_data_uni = settings_.stream_receive_window;
  params.initial_max_data = settings_.connection_receive_window;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // ngtcp2 0.12 counts against this limit, beside the unused ids, those a path change holds while
  // the new path is validated, among them the old path's even once retired; the peer replaces a
  // retired id at once while it has fewer than the limit out. With a limit of 4, a migration soon
  // after another then took the replacement for one too many now and then, and the connection
  // closed with CONNECTION_ID_LIMIT_ERROR. At 8, the peer's whole pool, a retired id holds its
  // place in that pool until it is gone, so the peer never has more out than the limit.
  params.active_connection_id_limit = kActiveConnectionIds;
}

void ConnectionCore::adopt(ngtcp2_conn* conn, gnutls_session_t session, std::shared_ptr<void> keep_alive) {
  conn_ = conn;
  session_ = session;
  keep_alive_ = std::move(keep_alive);
  registry_->add(shared_from_this());
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (settings_.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(settings_.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
}

void ConnectionCore::set_path(std::unique_ptr<DatagramPath> path, const asio::ip::udp::endpoint& local,
                              const asio::ip::udp::endpoint& remote) {
  path_ = std::move(path);
  std::tie(local_addr_, local_len_) = to_sockaddr(local);
  std::tie(remote_addr_, remote_len_) = to_sockaddr(remote);
  std::tie(peer_addr_, peer_len_) = to_sockaddr(remote);
  std::lock_guard lock(info_mutex_);
  local_endpoint_ = local;
  remote_endpoint_ = remote;
}

asio::ip::udp::endpoint ConnectionCore::local_endpoint() const {
  std::lock_guard lock(info_mutex_);
  return local_endpoint_;
}

asio::ip::udp::endpoint ConnectionCore::remote_endpoint() const {
  std::lock_guard lock(info_mutex_);
  return remote_endpoint_;
}

bool ConnectionCore::sends_to(const ngtcp2_addr& remote) const {
  return remote.addrlen == remote_len_ && std::memcmp(remote.addr, &remote_addr_, remote_len_) == 0;
}

void ConnectionCore::send_to(const ngtcp2_addr& remote) {
  std::memcpy(&remote_addr_, remote.addr, remote.addrlen);
  remote_len_ = remote.addrlen;
}

void ConnectionCore::note_peer_address() {
  // Packets may go to a path being validated, or back to the old one; the peer's address is the
  // connection's current path.
  const ngtcp2_addr& remote = ngtcp2_conn_get_path(conn_)->remote;
  if (remote.addrlen == peer_len_ && std::memcmp(remote.addr, &peer_addr_, peer_len_) == 0) return;
  std::memcpy(&peer_addr_, remote.addr, remote.addrlen);
  peer_len_ = remote.addrlen;
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), remote.addr, remote.addrlen);
  endpoint.resize(remote.addrlen);
  std::lock_guard lock(info_mutex_);
  remote_endpoint_ = endpoint;
}

std::optional<CloseReason> ConnectionCore::close_reason() const {
  std::lock_guard lock(info_mutex_);
  return close_reason_;
}

std::string ConnectionCore::alpn() const {
  std::lock_guard lock(info_mutex_);
  return alpn_;
}

void ConnectionCore::set_close_reason(CloseReason reason) {
  std::lock_guard lock(info_mutex_);
  if (!close_reason_) close_reason_ = std::move(reason);
}

Error ConnectionCore::closed_error() const {
  auto reason = close_reason();
  return Error(reason ? reason->text() : "connection closed", ErrorKind::ConnectionReset);
}

bool ConnectionCore::drop_simulated() {
  if (settings_.simulated_loss <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(loss_random_) < settings_.simulated_loss;
}

// ---- input -----------------------------------------------------------------------------------

void ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t size, const sockaddr* from,
                                 socklen_t from_len, ngtcp2_tstamp ts) {
  if (drop_simulated()) return;
  switch (phase_) {
    case Phase::Closed:
    case Phase::Draining:
      return;
    case Phase::Closing:
      // Answer a peer that did not hear our CONNECTION_CLOSE, less often as it keeps sending.
      ++packets_while_closing_;
      if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty()) {
        send_packets(close_packet_.data(), close_packet_.size(), close_packet_.size());
      }
      return;
    default:
      break;
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_addr_), local_len_},
                   {const_cast<sockaddr*>(from), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, ts);
  if (rv != 0) handle_error(rv);
}

void ConnectionCore::handle_error(int rv) {
  if (!open()) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseReason reason;
    reason.by_peer = true;
    if (reset_received_) {
      // ngtcp2 checked the token: the peer no longer knows this connection (e.g. it restarted).
      reason.kind = CloseReason::Kind::Reset;
      enter_linger(std::move(reason), false);
      return;
    }
    reason.code = ccerr.error_code;
    reason.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    reason.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseReason::Kind::Application
                                                                                    : CloseReason::Kind::Transport;
    enter_linger(std::move(reason), false);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    set_close_reason({CloseReason::Kind::Transport, 0, "connection dropped", false});
    finish();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  CloseReason reason{CloseReason::Kind::Transport, 0, "", false};
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    if (!verify_error_.empty()) {
      reason.reason = verify_error_;
    } else {
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      reason.reason = fmt::format("TLS handshake failed: {}", name ? name : "unknown alert");
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    reason.reason = ngtcp2_strerror(rv);
  }
  reason.code = ccerr.error_code;
  close_with(ccerr, std::move(reason));
}

void ConnectionCore::after_io() {
  if (conn_ && open()) {
    if (handshake_done_ && !handshake_reported_) {
      handshake_reported_ = true;
      phase_ = Phase::Established;
      gnutls_datum_t proto{};
      if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
        std::lock_guard lock(info_mutex_);
        alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
      }
      if (established_waiter_) {
        complete<Status>(std::move(*established_waiter_), ok_status());
        established_waiter_.reset();
      }
      if (on_established_) on_established_(shared_from_this());
    }
    auto touched = std::move(touched_);
    touched_.clear();
    gathering_ = true;
    for (auto& s : touched) service_stream(s);
    extend_peer_streams(true);
    extend_peer_streams(false);
    if (connection_credit_) ngtcp2_conn_extend_max_offset(conn_, std::exchange(connection_credit_, 0));
    deliver_incoming(true);
    deliver_incoming(false);
    gathering_ = false;
    if (std::exchange(streams_extended_, false)) retry_opens();
    if (close_requested_ && sent_all()) close_now();
  }
  // Before the flush: what the readers write at once goes out in the same packets, and a flush
  // they ask for is this one.
  flush_coming_ = true;
  run_gathered();
  flush_coming_ = false;
  flush();
}

// ---- timers and closing ----------------------------------------------------------------------

void ConnectionCore::arm_timer() {
  if (phase_ == Phase::Closed) return;
  arm_timer_for(open() ? ngtcp2_conn_get_expiry(conn_) : linger_deadline_);
}

void ConnectionCore::arm_timer_for(ngtcp2_tstamp expiry) {
  if (phase_ == Phase::Closed) return;
  if (open() && expiry == paced_expiry_ && unpaced_expiry_ > expiry) expiry = unpaced_expiry_;
  if (open() && close_requested_) expiry = std::min(expiry, close_deadline_);
  if (open()) expiry = std::min(expiry, unhurried_deadline_);
  ngtcp2_tstamp now = now_ts();
  if (open()) {
    const auto floor = paced_expiry_ != 0 ? kDrainedMinWait : kMinWait;  // set by a flush that drained
    expiry = std::max(expiry, now + static_cast<ngtcp2_tstamp>(floor.count()));
  }
  // ngtcp2's deadline moves with nearly every packet. A pending wait that ends no later than
  // needed stays: moving it costs a cancelled wait and a timer system call each time, while
  // waking early only costs a re-arm (on_timer).
  if (timer_pending_ && armed_expiry_ <= expiry) return;
  if (expiry == UINT64_MAX) return;
  armed_expiry_ = expiry;
  timer_pending_ = true;
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    self->timer_pending_ = false;
    self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  if (phase_ == Phase::Closed) return;
  if (!open()) {
    if (now_ts() >= linger_deadline_) {
      finish();
    } else {
      arm_timer();
    }
    return;
  }
  if (close_requested_ && now_ts() >= close_deadline_) {
    close_now();
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) > now_ts()) {
    if (now_ts() >= unhurried_deadline_) {
      flush();
      return;
    }
    arm_timer();  // woke before the deadline (it moved later meanwhile)
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    set_close_reason({CloseReason::Kind::IdleTimeout, 0, "", false});
    finish();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    handshake_timed_out_ = true;
    set_close_reason({CloseReason::Kind::Transport, 0, "handshake timed out", false});
    finish();
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  after_io();
}

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  asio::dispatch(strand_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    if (!self->accepting() || !self->conn_) return;
    self->set_close_reason({CloseReason::Kind::Local, code, reason, false});
    self->close_requested_ = CloseRequest{code, std::move(reason)};
    if (self->phase_ == Phase::Handshaking || self->sent_all()) {
      self->close_now();
      return;
    }
    // What was written goes out first, or the peer would see the close before the data.
    self->close_deadline_ = now_ts() + static_cast<ngtcp2_tstamp>(kCloseDrainLimit.count());
    self->fail_new_work();
    self->flush();
  });
}

bool ConnectionCore::sent_all() const {
  for (const auto& [id, s] : streams_) {
    if (!s->bidi_or_local_send() || s->tx_released) continue;  // nothing more will be acknowledged
    if (s->reset_unsent || s->tx_acked < s->tx_written || (s->fin_wanted && !s->fin_acked)) return false;
  }
  return true;
}

void ConnectionCore::fail_new_work() {
  for (auto& w : open_waiters_) complete<Result<Stream>>(std::move(w.handler), closed_error());
  open_waiters_.clear();
  deliver_incoming(true);
  deliver_incoming(false);
  for (auto& [id, s] : streams_) service_write(*s);
}

void ConnectionCore::close_now() {
  auto request = std::move(*close_requested_);
  close_requested_.reset();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, request.code, reinterpret_cast<const std::uint8_t*>(request.reason.data()), request.reason.size());
  // ccerr points into `request`: the record gets its own copy.
  close_with(ccerr, {CloseReason::Kind::Local, request.code, request.reason, false});
}

void ConnectionCore::close_with(ngtcp2_connection_close_error& ccerr, CloseReason reason) {
  close_packet_.resize(std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1200));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &ccerr, now_ts());
  bool sent = false;
  if (n > 0) {
    close_packet_.resize(static_cast<std::size_t>(n));
    if (!sends_to(ps.path.remote)) send_to(ps.path.remote);
    send_packets(close_packet_.data(), close_packet_.size(), close_packet_.size());
    sent = true;
  } else {
    close_packet_.clear();
  }
  enter_linger(std::move(reason), sent);
}

void ConnectionCore::enter_linger(CloseReason reason, bool sent_close) {
  set_close_reason(std::move(reason));
  phase_ = sent_close ? Phase::Closing : Phase::Draining;
  linger_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  fail_operations();
  arm_timer();
}

void ConnectionCore::fail_operations() {
  if (established_waiter_) {
    Error error = closed_error();
    if (!verify_error_.empty()) error = Error(verify_error_);
    if (handshake_timed_out_) error = Error("handshake timed out", ErrorKind::TimedOut);
    complete<Status>(std::move(*established_waiter_), std::move(error));
    established_waiter_.reset();
  }
  std::vector<std::shared_ptr<StreamState>> all;
  for (auto& [id, s] : streams_) all.push_back(s);
  for (auto& s : touched_) all.push_back(s);
  for (auto& s : all) service_stream(s);
  for (auto& w : open_waiters_) complete<Result<Stream>>(std::move(w.handler), closed_error());
  open_waiters_.clear();
  deliver_incoming(true);
  deliver_incoming(false);
}

void ConnectionCore::finish() {
  if (phase_ == Phase::Closed) return;
  if (open()) set_close_reason({CloseReason::Kind::Local, 0, "", false});
  phase_ = Phase::Closed;
  fail_operations();
  timer_.cancel();
  send_queue_.clear();
  unhurried_queue_.clear();
  // Streams keep their buffered bytes for their handles; ngtcp2 is gone.
  for (auto& [id, s] : streams_) s->in_map = false;
  streams_.clear();
  if (path_) {
    path_->release();
  }
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (session_) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  auto reason = close_reason().value_or(CloseReason{});
  // Taken out first: whatever completing them leads to meets an empty list.
  auto waiters = std::exchange(closed_waiters_, {});
  for (auto& [serial, w] : waiters) complete<CloseReason>(std::move(w), reason);
  keep_alive_.reset();
}

void ConnectionCore::wait_closed(Handler<CloseReason> handler) {
  if (phase_ == Phase::Closed) {
    complete<CloseReason>(std::move(handler), close_reason().value_or(CloseReason{}));
    return;
  }
  std::uint64_t serial = ++serial_;
  // A cancelled wait resumes with the reason so far (Local, code 0) and leaves the connection be.
  on_cancel(handler, [serial](ConnectionCore& core) {
    auto& list = core.closed_waiters_;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first != serial) continue;
      complete<CloseReason>(std::move(it->second), CloseReason{});
      list.erase(it);
      return;
    }
  });
  closed_waiters_.emplace_back(serial, std::move(handler));
}

void ConnectionCore::change_local_port(bool new_connection_id, Handler<Status> handler) {
  auto adopt = [&](const asio::ip::udp::endpoint& local) -> Status {
    auto [addr, len] = to_sockaddr(local);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&addr), len},
                     {reinterpret_cast<sockaddr*>(&remote_addr_), remote_len_},
                     nullptr};
    if (new_connection_id) {
      int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts());
      if (rv != 0) return Error(ngtcp2_strerror(rv)).context("cannot migrate the connection");
    } else {
      ngtcp2_conn_set_local_addr(conn_, &path.local);
    }
    local_addr_ = addr;
    local_len_ = len;
    std::lock_guard lock(info_mutex_);
    local_endpoint_ = local;
    return ok_status();
  };
  Status moved = !conn_ || !accepting() || !path_ ? Status(closed_error()) : path_->rebind(adopt);
  if (moved.ok()) schedule_flush();  // the peer learns of the new path from our next packets
  complete<Status>(std::move(handler), std::move(moved));
}

void ConnectionCore::abandon() {
  // Moved out first and destroyed at the end: a frame's destructor may drop streams and handles.
  std::vector<std::shared_ptr<StreamState>> streams;
  for (auto& [id, s] : streams_) streams.push_back(s);
  for (auto* list : {&touched_, &budget_waiters_}) streams.insert(streams.end(), list->begin(), list->end());
  for (auto* queue : {&send_queue_, &unhurried_queue_, &incoming_bidi_, &incoming_uni_}) {
    streams.insert(streams.end(), queue->begin(), queue->end());
  }
  std::vector<Handler<Result<std::size_t>>> readers;
  std::vector<Handler<Status>> writers;
  for (auto& s : streams) {
    if (s->reader) readers.push_back(std::move(*std::exchange(s->reader, std::nullopt)));
    if (s->writer) writers.push_back(std::move(*std::exchange(s->writer, std::nullopt)));
  }
  auto established = std::exchange(established_waiter_, std::nullopt);
  auto closed = std::exchange(closed_waiters_, {});
  auto opens = std::exchange(open_waiters_, {});
  auto accepts_bidi = std::exchange(accept_bidi_, {});
  auto accepts_uni = std::exchange(accept_uni_, {});
  streams_.clear();
  touched_.clear();
  budget_waiters_.clear();
  send_queue_.clear();
  unhurried_queue_.clear();
  incoming_bidi_.clear();
  incoming_uni_.clear();
  on_established_ = nullptr;
  on_cid_ = nullptr;
}

void ConnectionCore::wait_established(Handler<Status> handler) {
  if (phase_ == Phase::Established) {
    complete<Status>(std::move(handler), ok_status());
    return;
  }
  if (!open()) {
    established_waiter_ = std::move(handler);
    fail_operations();
    return;
  }
  auto slot = cancellation_slot_of(handler);
  if (slot.is_connected()) {
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    slot.assign([weak](asio::cancellation_type) {
      if (auto core = weak.lock()) {
        asio::post(core->strand(), [core] {
          if (!core->established_waiter_) return;
          complete<Status>(std::move(*core->established_waiter_), Error("connect cancelled", ErrorKind::Cancelled));
          core->established_waiter_.reset();
          core->set_close_reason({CloseReason::Kind::Local, 0, "connect cancelled", false});
          core->finish();
        });
      }
    });
  }
  established_waiter_ = std::move(handler);
}

}  // namespace tevla::quic::detail
