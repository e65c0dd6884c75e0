#include "common/quic/detail/connection_core.h"

#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "common/log.h"

namespace tevla::quic::detail {

namespace {

constexpr std::string_view kLog = "tevla_common::quic";
// Stream buffers grow from small blocks to large ones as a stream keeps bytes buffered: a
// request of a few hundred bytes costs one small allocation, a bulk transfer few large ones.
// (64 KiB blocks for every small message made the allocator return and re-fault memory.)
constexpr std::size_t kMinChunk = 4 * 1024;
constexpr std::size_t kMaxChunk = kBlockSize;
// One GSO send carries at most this many packets and bytes (the kernel's UDP_MAX_SEGMENTS, and
// the largest UDP payload over IPv4). A bulk sender then makes one system call per ~64 KiB.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxBatchBytes = 65507;
constexpr std::size_t kCidLength = 17;
constexpr std::uint64_t kActiveConnectionIds = 8;  // ngtcp2's most (its pool); see fill_common
// The shortest wait for ngtcp2's next deadline. The one closer than this is, nearly always, its
// acknowledgement delay, which 0.12 takes as an eighth of the RTT: microseconds on a fast path, so
// every packet received was acknowledged alone, on a wake-up of its own, just before the answer
// that could have carried the acknowledgement went out. We advertise the default max_ack_delay
// (25 ms), which the peer's loss detection allows for; pacing deadlines this close do not hold
// ngtcp2 back (it sends up to 1 ms early).
constexpr std::chrono::nanoseconds kMinWait = std::chrono::milliseconds(1);
// The shortest wait once nothing is left to send: what falls due then is an acknowledgement that
// the next answer usually carries, or an unhurried notice. With 1 ms, a connection answering
// every few hundred microseconds woke once a millisecond for nothing and re-armed its timer twice
// (half a timer system call per request); the peer allows for our 25 ms.
constexpr std::chrono::nanoseconds kDrainedMinWait = std::chrono::milliseconds(5);
// Packets sent closer together than this are a burst, whose writes wait to share a flush.
constexpr std::chrono::nanoseconds kBurstGap = std::chrono::microseconds(100);
// How long close() waits for written data to be acknowledged before it closes anyway.
constexpr std::chrono::nanoseconds kCloseDrainLimit = std::chrono::seconds(1);

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return core_of(ref->user_data)->ngtcp2(); }

void random_bytes(std::uint8_t* dest, std::size_t size) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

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

// Capacity of the next block of a stream buffer holding `buffered` bytes that must take `more`.
std::size_t chunk_capacity(std::size_t buffered, std::size_t more) {
  return std::clamp(std::bit_ceil(std::max(buffered, more)), kMinChunk, kMaxChunk);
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

// ---- ngtcp2 callbacks: record only ---------------------------------------------------------

int ConnectionCore::on_stream_open(std::int64_t id) {
  bool bidi = ngtcp2_is_bidi_stream(id);
  auto& credit = bidi ? bidi_credit_ : uni_credit_;
  credit.opened = std::max(credit.opened, static_cast<std::uint64_t>(id) / 4 + 1);  // lower ids open with it
  auto s = std::make_shared<StreamState>(id, bidi, false);
  streams_[id] = s;
  (bidi ? incoming_bidi_ : incoming_uni_).push_back(s);
  return 0;
}

int ConnectionCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                        std::size_t size) {
  const auto& s = find(id);
  if (!s) return 0;
  if (s->rx_stopped || s->rx_reset) {
    connection_credit_ += size;  // nobody will read these bytes
  } else {
    while (size > 0) {
      if (s->rx.empty() || s->rx.back().size == s->rx.back().capacity) {
        s->rx.emplace_back(chunk_capacity(s->rx_buffered, size));
      }
      Chunk& c = s->rx.back();
      std::size_t n = std::min(size, c.capacity - c.size);
      std::memcpy(c.data.get() + c.size, data, n);
      c.size += n;
      s->rx_buffered += n;
      data += n;
      size -= n;
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->rx_fin = true;
    // A peer-opened unidirectional stream ends with its FIN: 0.12 never reports its close. Its
    // credit goes back when the application lets go of it (release_stream), not here: a peer
    // must not queue more unread streams than it was granted.
    if (!s->bidi && !s->local) {
      std::shared_ptr<StreamState> ended = s;  // the entry goes
      streams_.erase(id);
      ended->in_map = false;
      touch(ended);
      return 0;
    }
  }
  touch(s);
  return 0;
}

int ConnectionCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  const auto& s = find(id);
  if (!s) return 0;
  std::uint64_t acked = std::max(s->tx_acked, offset + size);
  if (!s->tx_released) send_buffered_ -= static_cast<std::size_t>(acked - s->tx_acked);
  s->tx_acked = acked;
  // The FIN rides with the last bytes, or alone in a frame whose acknowledgement is reported with
  // no bytes once all bytes are in.
  if (s->fin_sent && acked >= s->tx_written && (!s->fin_alone || size == 0)) s->fin_acked = true;
  // Writers held back by the connection's budget may go on now.
  for (auto& waiter : budget_waiters_) touch(waiter);
  budget_waiters_.clear();
  while (!s->tx.empty() && s->tx_base + s->tx.front().size <= s->tx_acked &&
         (s->tx.size() > 1 || s->tx.front().size == s->tx.front().capacity || s->tx_sent == s->tx_written)) {
    s->tx_base += s->tx.front().size;
    s->tx.pop_front();
  }
  if (s->writer) touch(s);
  return 0;
}

int ConnectionCore::on_stream_close(std::int64_t id) {
  std::shared_ptr<StreamState> s = find(id);  // a copy: the entry goes
  if (!s) return 0;
  s->closed = true;
  release_send_budget(*s);
  if (!s->local && s->bidi) give_back_stream_credit(*s);  // a uni one: when consumed
  streams_.erase(id);
  s->in_map = false;
  touch(s);
  return 0;
}

int ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t, std::uint64_t code) {
  const auto& s = find(id);
  if (!s) return 0;
  if (!s->rx_reset) {
    s->rx_reset = code;
    connection_credit_ += s->rx_buffered;  // dropped unread
    s->rx.clear();
    s->rx_buffered = 0;
    s->rx_front = 0;
  }
  touch(s);
  return 0;
}

int ConnectionCore::on_stop_sending(std::int64_t, std::uint64_t) {
  // ngtcp2 reports our own shutdown of the read side here; nothing to record.
  return 0;
}

int ConnectionCore::on_extend_max_streams(bool) {
  streams_extended_ = true;
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(std::int64_t id) {
  const auto& s = find(id);
  if (!s) return 0;
  if (s->blocked) {
    s->blocked = false;
    enqueue_send(s);
  }
  return 0;
}

int ConnectionCore::on_handshake_completed() {
  handshake_done_ = true;
  return 0;
}

int ConnectionCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  random_bytes(cid->data, len);
  cid->datalen = len;
  if (reset_token_) {
    reset_token_(*cid, token);
  } else {
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  if (on_cid_) on_cid_(*cid, true);
  return 0;
}

int ConnectionCore::on_stateless_reset() {
  reset_received_ = true;
  return 0;
}

int ConnectionCore::on_remove_cid(const ngtcp2_cid* cid) {
  if (on_cid_) on_cid_(*cid, false);
  return 0;
}

int ConnectionCore::on_verify_certificate(gnutls_session_t session) {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    verify_error_ = "server presented no certificate";
    return -1;
  }
  if (!verifier_) return 0;
  auto verdict = verifier_(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!verdict.ok()) {
    verify_error_ = verdict.error().message();
    return -1;
  }
  return 0;
}

// Bytes of a reset or closed stream will never be acknowledged: they leave the budget now.
void ConnectionCore::release_send_budget(StreamState& s) {
  if (s.tx_released) return;
  s.tx_released = true;
  send_buffered_ -= static_cast<std::size_t>(s.tx_written - s.tx_acked);
  for (auto& waiter : budget_waiters_) touch(waiter);
  budget_waiters_.clear();
}

void ConnectionCore::give_back_stream_credit(StreamState& s) {
  if (s.counted || s.local) return;
  s.counted = true;
  (s.bidi ? bidi_credit_ : uni_credit_).unsent += 1;
}

void ConnectionCore::extend_peer_streams(bool bidi) {
  auto& credit = bidi ? bidi_credit_ : uni_credit_;
  if (credit.unsent == 0 || !conn_ || !open()) return;
  const std::uint64_t headroom = credit.granted > credit.opened ? credit.granted - credit.opened : 0;
  if (headroom > credit.limit / 2) return;
  const std::uint64_t n = std::exchange(credit.unsent, 0);
  credit.granted += n;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, n);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, n);
  }
  schedule_flush();
}

const std::shared_ptr<StreamState>& ConnectionCore::find(std::int64_t id) const {
  static const std::shared_ptr<StreamState> kNone;
  auto it = streams_.find(id);
  return it == streams_.end() ? kNone : it->second;
}

void ConnectionCore::touch(const std::shared_ptr<StreamState>& s) { touched_.push_back(s); }

// ---- streams ---------------------------------------------------------------------------------

void ConnectionCore::service_stream(const std::shared_ptr<StreamState>& s) {
  service_read(*s);
  service_write(*s);
}

void ConnectionCore::service_read(StreamState& s) {
  if (!s.reader) return;
  if (s.rx_reset) {
    finish_read(std::move(*s.reader),
                Error(fmt::format("stream reset by peer (code {})", *s.rx_reset), ErrorKind::ConnectionReset));
    s.reader.reset();
    return;
  }
  if (s.rx_buffered == 0) {
    if (s.rx_fin) {
      finish_read(std::move(*s.reader), std::size_t{0});
      s.reader.reset();
    } else if (s.closed || !open()) {
      finish_read(std::move(*s.reader), open() ? Error("stream closed", ErrorKind::ConnectionReset) : closed_error());
      s.reader.reset();
    }
    return;
  }
  if (s.read_into.size() == 0) {  // a wait for bytes: they stay where they are
    finish_read(std::move(*s.reader), std::size_t{0});
    s.reader.reset();
    return;
  }
  const std::size_t got = take_received(s, s.read_into);
  finish_read(std::move(*s.reader), got);
  s.reader.reset();
}

std::size_t ConnectionCore::take_received(StreamState& s, asio::mutable_buffer into) {
  auto* out = static_cast<std::uint8_t*>(into.data());
  const std::size_t want = into.size();
  std::size_t got = 0;
  while (got < want && !s.rx.empty()) {
    Chunk& c = s.rx.front();
    std::size_t n = std::min(want - got, c.size - s.rx_front);
    std::memcpy(out + got, c.data.get() + s.rx_front, n);
    got += n;
    s.rx_front += n;
    if (s.rx_front == c.size && (s.rx.size() > 1 || c.size == c.capacity || s.rx_fin)) {
      s.rx.pop_front();
      s.rx_front = 0;
    } else if (s.rx_front == c.size) {
      break;
    }
  }
  s.rx_buffered -= got;
  if (s.rx_buffered == 0 && !s.rx.empty() && s.rx_front == s.rx.front().size) {
    s.rx.clear();
    s.rx_front = 0;
  }
  // The application took the bytes: now the peer may send as many more.
  if (conn_ && open()) {
    if (!s.closed && s.in_map) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, got);
    ngtcp2_conn_extend_max_offset(conn_, got);
    // ngtcp2 announces credit once more than half a window of it is unannounced; a flush for
    // less writes nothing and costs a scheduler pass. Flushing every quarter window stays ahead
    // of that, and packets that leave meanwhile carry what ngtcp2 owes.
    s.credit_unflushed += got;
    connection_credit_unflushed_ += got;
    if (s.credit_unflushed >= settings_.stream_receive_window / 4 ||
        connection_credit_unflushed_ >= settings_.connection_receive_window / 4) {
      s.credit_unflushed = 0;
      connection_credit_unflushed_ = 0;
      schedule_flush();
    }
  }
  return got;
}

std::optional<std::size_t> ConnectionCore::read_now(const std::shared_ptr<StreamState>& s,
                                                    asio::mutable_buffer into) {
  if (s->reader || (!s->bidi && s->local) || s->rx_reset) return std::nullopt;
  if (s->rx_buffered == 0) {
    if (s->rx_fin) return std::size_t{0};
    return std::nullopt;
  }
  if (into.size() == 0) return std::size_t{0};
  return take_received(*s, into);
}

std::optional<std::vector<std::uint8_t>> ConnectionCore::read_all_now(const std::shared_ptr<StreamState>& s,
                                                                      std::size_t limit) {
  if (s->reader || (!s->bidi && s->local) || s->rx_reset || !s->rx_fin || s->rx_buffered > limit) return std::nullopt;
  std::vector<std::uint8_t> out(s->rx_buffered);
  if (!out.empty()) take_received(*s, asio::buffer(out));
  return out;
}

void ConnectionCore::finish_read(Handler<Result<std::size_t>> handler, Result<std::size_t> value) {
  if (gathering_ && handler.on_own_strand) {
    gathered_reads_.emplace_back(std::move(handler), std::move(value));
    return;
  }
  complete<Result<std::size_t>>(std::move(handler), std::move(value));
}

void ConnectionCore::finish_accept(Handler<Result<Stream>> handler, Stream stream) {
  if (gathering_ && handler.on_own_strand) {
    gathered_accepts_.emplace_back(std::move(handler), std::move(stream));
    return;
  }
  complete<Result<Stream>>(std::move(handler), std::move(stream));
}

void ConnectionCore::run_gathered() {
  const bool outer = std::exchange(resuming_gathered_, true);
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{resuming_gathered_, outer};
  // We are on the strand the readers run on: resuming them here is what their executor would do
  // one scheduler pass later. Readers of streams already open go first: their bytes are what a
  // peer waits on (a request for the local server), where a new stream is often only a notice
  // whose handling would hold them up.
  if (!gathered_reads_.empty()) {
    auto batch = std::move(gathered_reads_);
    gathered_reads_.clear();
    for (auto& [handler, value] : batch) {
      // Rebuilt, not moved: GCC 12 warns that a moved variant here may be uninitialized.
      Result<std::size_t> result = value.ok() ? Result<std::size_t>(*value) : Result<std::size_t>(value.error());
      std::move(handler.handler)(std::move(result));
    }
    batch.clear();
    if (gathered_reads_.empty()) gathered_reads_.swap(batch);  // keeps the capacity
  }
  if (!gathered_accepts_.empty()) {
    auto accepted = std::move(gathered_accepts_);
    gathered_accepts_.clear();
    for (auto& [handler, stream] : accepted) std::move(handler.handler)(Result<Stream>(std::move(stream)));
  }
}

void ConnectionCore::service_write(StreamState& s) {
  if (!s.writer) return;
  if (s.tx_stopped) {
    complete<Status>(std::move(*s.writer), Error("stream stopped by peer", ErrorKind::ConnectionReset));
    s.writer.reset();
    return;
  }
  if (!accepting()) {
    complete<Status>(std::move(*s.writer), closed_error());
    s.writer.reset();
    return;
  }
  if (s.tx_reset || s.fin_wanted || s.closed) {
    complete<Status>(std::move(*s.writer), Error("stream already finished", ErrorKind::InvalidInput));
    s.writer.reset();
    return;
  }
  std::size_t budget = 0;
  const std::size_t size = std::min(send_room(s, budget), s.write_rest.size());
  buffer_send(s, static_cast<const std::uint8_t*>(s.write_rest.data()), size);
  s.write_rest += size;
  if (s.write_rest.size() > 0 && budget == 0 && s.in_map) {
    if (const auto& self = find(s.id)) budget_waiters_.push_back(self);
  }
  if (s.write_rest.size() == 0) {
    if (s.write_fin) s.fin_wanted = true;
    complete<Status>(std::move(*s.writer), ok_status());
    s.writer.reset();
  }
  if (size > 0 || s.fin_wanted) {
    if (s.in_map) {
      if (const auto& self = find(s.id)) enqueue_send(self);
    }
    flush_for(s);
  }
}

std::size_t ConnectionCore::send_room(const StreamState& s, std::size_t& budget) const {
  const auto in_flight = static_cast<std::size_t>(s.tx_written - s.tx_acked);
  const std::size_t room = in_flight >= settings_.stream_send_buffer ? 0 : settings_.stream_send_buffer - in_flight;
  budget = send_buffered_ >= settings_.connection_send_buffer ? 0 : settings_.connection_send_buffer - send_buffered_;
  return std::min(room, budget);
}

void ConnectionCore::buffer_send(StreamState& s, const std::uint8_t* data, std::size_t size) {
  std::size_t copied = 0;
  while (copied < size) {
    if (s.tx.empty() || s.tx.back().size == s.tx.back().capacity) {
      s.tx.emplace_back(chunk_capacity(static_cast<std::size_t>(s.tx_written - s.tx_acked), size - copied));
    }
    Chunk& c = s.tx.back();
    std::size_t n = std::min(size - copied, c.capacity - c.size);
    std::memcpy(c.data.get() + c.size, data + copied, n);
    c.size += n;
    copied += n;
  }
  s.tx_written += copied;
  send_buffered_ += copied;
}

bool ConnectionCore::takes_write_now(const StreamState& s, std::size_t size) const {
  if (s.writer || (!s.bidi && !s.local) || s.tx_stopped || !accepting() || s.tx_reset || s.fin_wanted || s.closed) {
    return false;
  }
  std::size_t budget = 0;
  return send_room(s, budget) >= size;
}

bool ConnectionCore::write_now(const std::shared_ptr<StreamState>& s, asio::const_buffer data, bool fin) {
  if (!takes_write_now(*s, data.size())) return false;
  buffer_send(*s, static_cast<const std::uint8_t*>(data.data()), data.size());
  written_now(s, data.size(), fin);
  return true;
}

bool ConnectionCore::write_block_now(const std::shared_ptr<StreamState>& s, Block& block, std::size_t size) {
  // Below half a block the copy is cheap and a whole block per write would hold too much memory.
  if (size < kBlockSize / 2) return write_now(s, asio::const_buffer(block.get(), size), false);
  if (!takes_write_now(*s, size)) return false;
  s->tx.emplace_back(std::move(block), size);
  s->tx_written += size;
  send_buffered_ += size;
  written_now(s, size, false);
  return true;
}

void ConnectionCore::written_now(const std::shared_ptr<StreamState>& s, std::size_t size, bool fin) {
  if (fin) s->fin_wanted = true;
  if (size > 0 || fin) {
    if (s->in_map) enqueue_send(s);
    // After a quiet spell nothing else is about to join these bytes: they go now, a scheduler
    // pass sooner. In a burst the flush waits for the pass's other writes.
    const bool quiet = now_ts() - last_send_ts_ > static_cast<ngtcp2_tstamp>(kBurstGap.count());
    if (quiet && !s->unhurried && !flush_coming_ && !flush_scheduled_) {
      flush();
    } else {
      flush_for(*s);
    }
  }
}

void ConnectionCore::enqueue_send(const std::shared_ptr<StreamState>& s) {
  if (s->queued || s->blocked || !s->tx_pending()) return;
  s->queued = true;
  if (s->unhurried && !s->reset_unsent) {
    if (unhurried_queue_.empty()) unhurried_deadline_ = now_ts() + static_cast<ngtcp2_tstamp>(kMinWait.count());
    unhurried_queue_.push_back(s);
    return;
  }
  send_queue_.push_back(s);
}

void ConnectionCore::flush_for(const StreamState& s) {
  if (s.unhurried && !close_requested_) {
    arm_timer();  // for the deadline; a packet that leaves before it takes the bytes along
  } else {
    schedule_flush();
  }
}

void ConnectionCore::take_unhurried() {
  if (unhurried_queue_.empty()) return;
  for (auto& s : unhurried_queue_) send_queue_.push_back(std::move(s));
  unhurried_queue_.clear();
  unhurried_deadline_ = UINT64_MAX;
}

void ConnectionCore::read(const std::shared_ptr<StreamState>& s, asio::mutable_buffer into,
                          Handler<Result<std::size_t>> handler) {
  if (s->reader) {
    complete<Result<std::size_t>>(std::move(handler), Error("a read is already in progress", ErrorKind::InvalidInput));
    return;
  }
  if (!s->bidi && s->local) {
    complete<Result<std::size_t>>(std::move(handler), Error("stream is send-only", ErrorKind::InvalidInput));
    return;
  }
  std::uint64_t serial = ++serial_;
  on_cancel(handler, [s, serial](ConnectionCore&) {
    if (!s->reader || s->reader_serial != serial) return;
    complete<Result<std::size_t>>(std::move(*s->reader), Error("read cancelled", ErrorKind::Cancelled));
    s->reader.reset();
  });
  s->reader = std::move(handler);
  s->reader_serial = serial;
  s->read_into = into;
  service_read(*s);
}

void ConnectionCore::write(const std::shared_ptr<StreamState>& s, asio::const_buffer data, bool fin,
                           Handler<Status> handler) {
  if (s->writer) {
    complete<Status>(std::move(handler), Error("a write is already in progress", ErrorKind::InvalidInput));
    return;
  }
  if (!s->bidi && !s->local) {
    complete<Status>(std::move(handler), Error("stream is receive-only", ErrorKind::InvalidInput));
    return;
  }
  std::uint64_t serial = ++serial_;
  on_cancel(handler, [s, serial](ConnectionCore&) {
    if (!s->writer || s->writer_serial != serial) return;
    complete<Status>(std::move(*s->writer), Error("write cancelled", ErrorKind::Cancelled));
    s->writer.reset();
  });
  s->writer = std::move(handler);
  s->writer_serial = serial;
  s->write_rest = data;
  s->write_fin = fin;
  service_write(*s);
}

void ConnectionCore::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->tx_reset || s->fin_sent || s->closed || !conn_ || !open()) return;
  if (!s->bidi && !s->local) return;
  s->tx_reset = true;
  if (s->local && !s->on_wire) {
    // A RESET_STREAM for a stream the peer has not seen yet is absorbed by its stack (ngtcp2
    // drops it): the stream would never reach the peer's accept, nor give back its credit.
    s->reset_unsent = code;
    enqueue_send(s);
  } else {
    ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  }
  release_send_budget(*s);
  if (s->writer) {
    complete<Status>(std::move(*s->writer), Error("stream was reset", ErrorKind::ConnectionReset));
    s->writer.reset();
  }
  schedule_flush();
}

void ConnectionCore::stop_sending(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->rx_stopped || s->rx_fin || s->rx_reset || s->closed || !conn_ || !open()) return;
  if (!s->bidi && s->local) return;
  s->rx_stopped = true;
  ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  connection_credit_ += s->rx_buffered;
  s->rx.clear();
  s->rx_buffered = 0;
  s->rx_front = 0;
  if (s->reader) {
    complete<Result<std::size_t>>(std::move(*s->reader), Error("stream was stopped", ErrorKind::ConnectionReset));
    s->reader.reset();
  }
  if (connection_credit_) ngtcp2_conn_extend_max_offset(conn_, std::exchange(connection_credit_, 0));
  schedule_flush();
}

void ConnectionCore::release_stream(const std::shared_ptr<StreamState>& s, bool requeue) {
  if (requeue && open()) {
    (s->bidi ? incoming_bidi_ : incoming_uni_).push_front(s);
    deliver_incoming(s->bidi);
    return;
  }
  // A peer's unidirectional stream counts against its limit until it was consumed (read or let
  // go of here), whenever its FIN came; a reset one is never reported closed either.
  if (!s->bidi && !s->local && !s->counted) {
    give_back_stream_credit(*s);
    extend_peer_streams(false);
  }
  // Nobody holds the stream any more: abandon whatever direction is still open.
  bool sends = s->bidi || s->local;
  bool receives = s->bidi || !s->local;
  if (sends && !s->fin_wanted) reset_stream(s, 0);
  if (receives && !s->rx_fin) stop_sending(s, 0);
  if (receives && s->rx_buffered > 0 && conn_ && open()) {
    connection_credit_ += s->rx_buffered;
    s->rx.clear();
    s->rx_buffered = 0;
    ngtcp2_conn_extend_max_offset(conn_, std::exchange(connection_credit_, 0));
    schedule_flush();
  }
}

int ConnectionCore::open_local(bool bidi, std::optional<Stream>& opened) {
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return rv;
  auto s = std::make_shared<StreamState>(id, bidi, true);
  streams_[id] = s;
  opened = StreamHandle::make(shared_from_this(), s, false);
  return 0;
}

bool ConnectionCore::try_open(bool bidi, Handler<Result<Stream>>& handler) {
  std::optional<Stream> opened;
  int rv = open_local(bidi, opened);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;
  if (rv != 0) {
    complete<Result<Stream>>(std::move(handler), Error(fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv))));
    return true;
  }
  complete<Result<Stream>>(std::move(handler), std::move(*opened));
  return true;
}

std::optional<Stream> ConnectionCore::open_now(bool bidi) {
  if (!accepting() || !conn_ || phase_ == Phase::Handshaking) return std::nullopt;
  if (std::any_of(open_waiters_.begin(), open_waiters_.end(), [&](auto& w) { return w.bidi == bidi; })) {
    return std::nullopt;
  }
  std::optional<Stream> opened;
  open_local(bidi, opened);  // a refusal is left to open_stream, which reports it
  return opened;
}

std::optional<Stream> ConnectionCore::accept_now(bool bidi) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  auto& waiters = bidi ? accept_bidi_ : accept_uni_;
  if (!waiters.empty() || queue.empty() || !accepting()) return std::nullopt;
  auto s = queue.front();
  queue.pop_front();
  return StreamHandle::make(shared_from_this(), s, true);
}

void ConnectionCore::open_stream(bool bidi, Handler<Result<Stream>> handler) {
  if (!accepting() || !conn_) {
    complete<Result<Stream>>(std::move(handler), closed_error());
    return;
  }
  if (phase_ == Phase::Handshaking) {
    complete<Result<Stream>>(std::move(handler), Error("connection is not established", ErrorKind::InvalidInput));
    return;
  }
  bool waiting = std::any_of(open_waiters_.begin(), open_waiters_.end(), [&](auto& w) { return w.bidi == bidi; });
  if (!waiting && try_open(bidi, handler)) return;
  std::uint64_t serial = ++serial_;
  on_cancel(handler, [serial](ConnectionCore& core) {
    auto& list = core.open_waiters_;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->serial != serial) continue;
      complete<Result<Stream>>(std::move(it->handler), Error("open cancelled", ErrorKind::Cancelled));
      list.erase(it);
      return;
    }
  });
  open_waiters_.push_back({bidi, std::move(handler), serial});
}

void ConnectionCore::retry_opens() {
  for (auto it = open_waiters_.begin(); it != open_waiters_.end();) {
    if (try_open(it->bidi, it->handler)) {
      it = open_waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionCore::accept_stream(bool bidi, Handler<Result<Stream>> handler) {
  auto& waiters = bidi ? accept_bidi_ : accept_uni_;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t serial = ++accept_serial_;
  auto slot = cancellation_slot_of(handler);
  if (slot.is_connected()) {
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    slot.assign([weak, cancelled, serial, bidi](asio::cancellation_type) {
      cancelled->store(true);
      if (auto core = weak.lock()) {
        asio::post(core->strand(), [core, serial, bidi] {
          auto& list = bidi ? core->accept_bidi_ : core->accept_uni_;
          for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->serial != serial) continue;
            complete<Result<Stream>>(std::move(it->handler), Error("accept cancelled", ErrorKind::Cancelled));
            list.erase(it);
            break;
          }
        });
      }
    });
  }
  waiters.push_back({std::move(handler), cancelled, serial});
  deliver_incoming(bidi);
}

void ConnectionCore::deliver_incoming(bool bidi) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  auto& waiters = bidi ? accept_bidi_ : accept_uni_;
  while (!waiters.empty()) {
    AcceptWaiter& w = waiters.front();
    if (w.cancelled->load()) {
      complete<Result<Stream>>(std::move(w.handler), Error("accept cancelled", ErrorKind::Cancelled));
    } else if (!queue.empty()) {
      auto s = queue.front();
      queue.pop_front();
      finish_accept(std::move(w.handler), StreamHandle::make(shared_from_this(), s, true));
    } else if (!accepting()) {
      complete<Result<Stream>>(std::move(w.handler), closed_error());
    } else {
      return;
    }
    waiters.pop_front();
  }
}

// ---- output ----------------------------------------------------------------------------------

void ConnectionCore::schedule_after_io() {
  asio::defer(strand_, [self = shared_from_this()] { self->after_io(); });
}

void ConnectionCore::schedule_flush() {
  if (flush_scheduled_ || flush_coming_) return;
  flush_scheduled_ = true;
  asio::defer(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

bool ConnectionCore::send_packets(const std::uint8_t* data, std::size_t size, std::size_t segment) {
  if (!path_) return true;
  if (settings_.simulated_loss > 0) {
    // Drop per packet, so send them one by one.
    for (std::size_t off = 0; off < size; off += segment) {
      std::size_t n = std::min(segment, size - off);
      if (drop_simulated()) continue;
      int rv = path_->send(reinterpret_cast<sockaddr*>(&remote_addr_), remote_len_, data + off, n, n);
      if (rv == EAGAIN) return false;
    }
    return true;
  }
  last_send_ts_ = now_ts();
  int rv = path_->send(reinterpret_cast<sockaddr*>(&remote_addr_), remote_len_, data, size, segment);
  if (rv == EAGAIN) return false;
  if (rv != 0) log::debug(kLog, "send failed: {}", std::strerror(rv));
  return true;
}

void ConnectionCore::flush() {
  if (!conn_ || !open() || send_blocked_) {
    if (conn_) arm_timer();
    return;
  }
  std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::size_t batch_limit = path_ && path_->supports_gso() && settings_.simulated_loss <= 0
                                ? std::clamp<std::size_t>(kMaxBatchBytes / max_payload, 1, kMaxBatch)
                                : 1;
  if (txbuf_.size() < max_payload * batch_limit) txbuf_.resize(max_payload * batch_limit);  // keeps pending bytes
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  std::size_t batch_size = 0;     // bytes packed so far
  std::size_t batch_segment = 0;  // size of the first packet of the batch
  // Sends txbuf_[0, batch_size); on a full socket the bytes stay there as pending_.
  auto send_batch = [&]() -> bool {
    if (batch_size == 0) return true;
    bool sent = send_packets(txbuf_.data(), batch_size, batch_segment);
    if (!sent) {
      pending_size_ = batch_size;
      pending_segment_ = batch_segment;
    }
    batch_size = 0;
    batch_segment = 0;
    return sent;
  };
  if (pending_size_ > 0) {
    if (!send_packets(txbuf_.data(), pending_size_, pending_segment_)) {
      send_blocked_ = true;
      path_->wait_writable([self = shared_from_this()] {
        self->send_blocked_ = false;
        self->flush();
      });
      arm_timer();
      return;
    }
    pending_size_ = 0;
  }

  // Unhurried bytes go with bytes that go now, or once their deadline passed.
  if (!send_queue_.empty() || ts >= unhurried_deadline_ || close_requested_) take_unhurried();
  bool drained = false;  // ngtcp2 had nothing more to write, not even for a stream of ours
  bool wrote = false;    // a packet was made
  bool coalesced = false;  // the packet being made holds stream data ngtcp2 was asked to hold more
  std::array<ngtcp2_vec, 16> vecs{};
  std::vector<std::pair<std::int64_t, std::uint64_t>> resets_due;  // announced streams to reset now
  // The stream's frame went into a packet: the peer will know it.
  auto on_wire = [&](StreamState& stream) {
    stream.on_wire = true;
    if (stream.reset_unsent) resets_due.emplace_back(stream.id, *std::exchange(stream.reset_unsent, std::nullopt));
  };
  while (true) {
    std::shared_ptr<StreamState> s;
    while (!send_queue_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      auto& front = send_queue_.front();
      if (front->tx_pending() && !front->blocked && !front->closed) {
        s = front;
        break;
      }
      front->queued = false;
      send_queue_.pop_front();
    }
    std::size_t vcount = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    if (s && s->reset_unsent) {
      stream_id = s->id;  // an empty frame
    } else if (s) {
      stream_id = s->id;
      std::uint64_t pos = s->tx_base;
      for (auto& c : s->tx) {
        if (vcount == vecs.size()) break;
        std::uint64_t end = pos + c.size;
        if (end > s->tx_sent) {
          std::size_t skip = s->tx_sent > pos ? static_cast<std::size_t>(s->tx_sent - pos) : 0;
          vecs[vcount++] = {c.data.get() + skip, c.size - skip};
        }
        pos = end;
      }
      bool all = vcount < vecs.size() || pos == s->tx_written;
      if (s->fin_wanted && !s->fin_sent && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    std::uint8_t* out = txbuf_.data() + batch_size;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_payload, &datalen, flags, stream_id,
                                               vecs.data(), vcount, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Not shut by us: the peer's STOP_SENDING made ngtcp2 reset it (0.12 reports it no other way).
        s->reset_unsent.reset();
        if (!s->tx_reset && !s->tx_stopped) {
          s->tx_stopped = true;
          release_send_budget(*s);
          touch(s);
          schedule_after_io();
        }
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        coalesced = true;
        on_wire(*s);
        s->tx_sent += static_cast<std::uint64_t>(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_written) {
          s->fin_sent = true;
          s->fin_alone = datalen == 0;
        }
        if (!s->tx_pending()) {
          s->queued = false;
          send_queue_.pop_front();
        }
        continue;
      }
      send_batch();
      handle_error(static_cast<int>(n));
      return;
    }
    if (s && datalen >= 0) {
      on_wire(*s);
      s->tx_sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_written) {
        s->fin_sent = true;
        s->fin_alone = datalen == 0;
      }
      // Round robin: a stream with more to send goes to the back.
      send_queue_.pop_front();
      if (s->tx_pending()) {
        send_queue_.push_back(s);
      } else {
        s->queued = false;
      }
    }
    if (n == 0) {
      drained = !s;
      break;
    }
    take_unhurried();  // a packet leaves anyway (an acknowledgement, say): they go in this batch
    std::size_t size = static_cast<std::size_t>(n);
    wrote = true;
    // A packet that was filled with stream data and then closed with room to spare took all the
    // frames ngtcp2 had waiting (the probes and path frames it sends first went in an earlier
    // call). Asking again would only have it build nothing, which costs about as much as a packet.
    const bool last = std::exchange(coalesced, false) && size < max_payload && send_queue_.empty();
    // ngtcp2 names each packet's path; once the peer has moved (or while a new path is being
    // validated) it is not the one the connection began on. A batch goes to one address.
    const bool new_destination = !sends_to(ps.path.remote);
    if (batch_size > 0 && (size > batch_segment || new_destination)) {
      // Larger than the batch's segments (a path MTU probe), or for another address: send the
      // batch first.
      bool sent = send_batch();
      std::memmove(txbuf_.data(), out, size);
      if (!sent) {
        // The older packets count as lost; ngtcp2 recovers them.
        pending_size_ = 0;
      }
    }
    if (new_destination) send_to(ps.path.remote);
    if (batch_size == 0) batch_segment = size;
    batch_size += size;
    if (size < batch_segment || batch_size + max_payload > txbuf_.size() || batch_size / batch_segment >= batch_limit) {
      if (!send_batch()) break;
    }
    if (last) {
      drained = true;
      break;
    }
  }
  if (batch_size > 0) send_batch();
  if (pending_size_ > 0 && path_) {
    send_blocked_ = true;
    path_->wait_writable([self = shared_from_this()] {
      self->send_blocked_ = false;
      self->flush();
    });
  }
  // After a burst ngtcp2 sets a pacing deadline microseconds away and reports it as its expiry.
  // It only matters to data still waiting; with nothing left it would wake the loop for nothing
  // after every packet (a timer system call, a wake-up and an empty round of ngtcp2).
  // ngtcp2 works its expiry out afresh from all its timers on every call: asked once or twice here
  // and handed to the timer.
  paced_expiry_ = 0;
  ngtcp2_tstamp expiry = 0;
  if (drained && pending_size_ == 0) {
    unpaced_expiry_ = ngtcp2_conn_get_expiry(conn_);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);  // without a packet sent it changes nothing
    expiry = paced_expiry_ = wrote ? ngtcp2_conn_get_expiry(conn_) : unpaced_expiry_;
  } else {
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    expiry = ngtcp2_conn_get_expiry(conn_);
  }
  note_peer_address();
  if (resets_due.empty()) {
    arm_timer_for(expiry);
    return;
  }
  for (auto [id, code] : resets_due) ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  schedule_flush();
  arm_timer();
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
