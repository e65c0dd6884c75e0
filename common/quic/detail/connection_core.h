// Internal: one QUIC connection's state and the loop that drives ngtcp2 for it.
//
// Threads: every member function runs on `strand()` unless its comment says otherwise. ngtcp2
// callbacks only record what happened (buffers, flags, the list of touched streams); what needs
// ngtcp2 again (credit, stream limits, sending) runs in after_io(), once read_pkt / handle_expiry
// has returned. Completions are posted to the waiter's executor, never run inline.
//
// Its implementation is in connection_core.cpp (setup, input, timers and closing) and in
// connection_core_callbacks.cpp, _streams.cpp and _output.cpp, one part of the work each.
//
// Lifetime: owned by shared_ptr. The timer, the datagram source (client socket loop or server
// routing table) and every pending operation hold a reference; finish() drops the ngtcp2 and
// GnuTLS objects and the datagram path, after which the core is inert.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/devector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/quic/close_reason.h"
#include "common/quic/config.h"
#include "common/quic/connection.h"
#include "common/quic/detail/block_pool.h"
#include "common/quic/detail/shutdown_registry.h"
#include "common/quic/stream.h"

namespace tevla::quic::detail {

namespace asio = boost::asio;
// A connection's (and a server's) strand runs on an io_context's own executor type, not on an
// any_io_executor: then the strand is small enough to sit inside any any_io_executor made from
// it, and the copies of executors that every handler makes allocate nothing.
using LoopExecutor = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::relationship.continuation));
using Strand = asio::strand<LoopExecutor>;
// A new strand on the io_context that `executor` belongs to (every executor here is one's). Its
// handlers, once it runs, follow each other on the same thread: queueing the next one is a
// continuation of the running handler and wakes no other thread.
Strand make_loop_strand(const asio::any_io_executor& executor);
// A pending operation: the awaiting coroutine's handler and the executor it resumes on.
// Safe to keep in any container: Boost 1.81's any_completion_handler move assignment recurses
// without end (it re-wraps its argument), so assignment here moves by construction and swap.
template <class V>
struct Handler {
  Handler(asio::any_completion_handler<void(V)> handler, asio::any_io_executor executor)
      : handler(std::move(handler)), executor(std::move(executor)) {}
  Handler(Handler&&) noexcept = default;
  Handler& operator=(Handler&& other) noexcept {
    asio::any_completion_handler<void(V)> taken(std::move(other.handler));
    handler.swap(taken);
    executor = std::move(other.executor);
    on_own_strand = other.on_own_strand;
    return *this;
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  asio::any_completion_handler<void(V)> handler;
  asio::any_io_executor executor;
  // The awaiting coroutine runs on the connection's own strand (see ConnectionCore::after_io).
  bool on_own_strand = false;
};

ngtcp2_tstamp now_ts();

// Queues `value` for the handler on its own executor: never inline, so ngtcp2 is never
// re-entered. Deferred (a continuation of the running handler): the waiter runs next on this
// thread instead of waking another one.
template <class V>
void complete(Handler<V> h, V value) {
  auto executor = h.executor;
  asio::defer(executor, [h = std::move(h.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
}

template <class V>
asio::cancellation_slot cancellation_slot_of(Handler<V>& h) {
  return asio::get_associated_cancellation_slot(h.handler);
}

// Starts `start(handler)` on `strand`; the awaiting coroutine resumes on its own executor with
// the value given to the handler. Pass `start` as a named local: GCC 12 destroys a lambda
// temporary inside a co_await expression twice.
template <class V, class Start>
asio::awaitable<V> on_strand(Strand strand, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(V)>(
      [strand](auto handler, Start start) mutable {
        asio::any_io_executor executor = asio::get_associated_executor(handler, strand);
        const bool own = executor == asio::any_io_executor(strand);
        Handler<V> erased{asio::any_completion_handler<void(V)>(std::move(handler)), std::move(executor)};
        erased.on_own_strand = own;
        asio::dispatch(strand, [start = std::move(start), h = std::move(erased)]() mutable { start(std::move(h)); });
      },
      asio::use_awaitable, std::move(start));
}

// Where a connection's datagrams go, and where it waits when the socket is full. Sends are
// non-blocking; `segment` below `size` asks for one GSO batch of equal segments (last shorter).
class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // 0, EAGAIN, or another errno.
  virtual int send(const sockaddr* remote, socklen_t remote_len, const std::uint8_t* data, std::size_t size,
                   std::size_t segment) = 0;
  // Calls `ready` on the connection's strand when sending may succeed again.
  virtual void wait_writable(std::function<void()> ready) = 0;
  // The connection is done with the path (stop receiving, forget its connection ids).
  virtual void release() = 0;
  virtual bool supports_gso() const { return false; }
  // Client: moves to a socket on a fresh local port. `adopt(new_local)` tells the connection;
  // the path switches only when it succeeds (else the fresh socket is closed again).
  virtual Status rebind(const std::function<Status(const asio::ip::udp::endpoint& new_local)>& adopt) {
    (void)adopt;
    return Error("only a client connection can move to another local port", ErrorKind::InvalidInput);
  }
};

// A fixed-capacity block of stream bytes. Blocks never move or grow in place, because ngtcp2
// keeps pointers into unacknowledged send data. Full-size ones are recycled (block_pool.h).
struct Chunk {
  explicit Chunk(std::size_t capacity) : data(take_block(capacity)), capacity(capacity) {}
  // A block filled elsewhere, taken over whole.
  Chunk(Block filled, std::size_t size) : data(std::move(filled)), capacity(kBlockSize), size(size) {}
  Block data;
  std::size_t capacity;
  std::size_t size = 0;
};

struct StreamState {
  StreamState(std::int64_t id, bool bidi, bool local) : id(id), bidi(bidi), local(local) {}

  std::int64_t id;
  bool bidi;
  bool local;
  bool closed = false;    // ngtcp2 forgot the stream
  bool counted = false;   // the peer's stream credit for it was given back
  bool in_map = true;

  // Receive side: bytes not yet read, in order. (devector: nothing allocated while empty, and an
  // emptied one keeps a few words, not a deque's 512-byte block; a stream of an idle keep-alive
  // visitor holds both queues.)
  boost::container::devector<Chunk> rx;
  std::size_t rx_front = 0;  // bytes of rx.front() already read
  std::size_t rx_buffered = 0;
  bool rx_fin = false;
  bool rx_stopped = false;  // we sent STOP_SENDING or let go of the stream
  std::optional<std::uint64_t> rx_reset;
  std::optional<Handler<Result<std::size_t>>> reader;
  std::uint64_t reader_serial = 0;
  asio::mutable_buffer read_into;

  // Send side: tx holds [tx_base, tx_written); ngtcp2 has been given [.., tx_sent), the peer
  // acknowledged [.., tx_acked).
  boost::container::devector<Chunk> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_written = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool fin_alone = false;  // the FIN went in a frame of its own, after the last byte
  bool fin_acked = false;
  bool tx_reset = false;  // we sent RESET_STREAM
  bool tx_stopped = false;  // the peer sent STOP_SENDING
  std::optional<Handler<Status>> writer;
  std::uint64_t writer_serial = 0;
  asio::const_buffer write_rest;
  bool write_fin = false;
  bool tx_released = false;  // its unacknowledged bytes left the connection's send budget
  bool queued = false;   // in the send queue (or the unhurried one)
  bool unhurried = false;  // its bytes wait for a packet that leaves anyway (Stream::send_unhurried)
  std::uint64_t credit_unflushed = 0;  // receive credit given back since it last asked for a flush
  bool blocked = false;  // stream flow control

  // A STREAM frame of it was sent: the peer knows the stream.
  bool on_wire = false;
  // RESET_STREAM held back until an (empty) STREAM frame has announced the stream.
  std::optional<std::uint64_t> reset_unsent;

  bool tx_pending() const {
    return reset_unsent || (!tx_reset && !tx_stopped && (tx_sent < tx_written || (fin_wanted && !fin_sent)));
  }
  bool rx_done() const { return rx_fin || rx_reset || rx_stopped; }
  bool tx_done() const { return fin_sent || tx_reset || tx_stopped || !bidi_or_local_send(); }
  bool bidi_or_local_send() const { return bidi || local; }
};

class ConnectionCore;

// Shared by the copies of one Stream. When the last copy goes away, the stream is let go of
// (reset / stop-sending); a stream handed out by accept and never used goes back to the queue,
// so a race that dropped the result loses nothing.
struct StreamHandle {
  StreamHandle(std::shared_ptr<ConnectionCore> core, std::shared_ptr<StreamState> state, bool accepted)
      : core(std::move(core)), state(std::move(state)), accepted(accepted) {}
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  static Stream make(std::shared_ptr<ConnectionCore> core, std::shared_ptr<StreamState> state, bool accepted) {
    return Stream(std::make_shared<StreamHandle>(std::move(core), std::move(state), accepted));
  }

  std::shared_ptr<ConnectionCore> core;
  std::shared_ptr<StreamState> state;
  bool accepted;
  std::atomic<bool> used{false};
};

struct ConnectionOwner {
  explicit ConnectionOwner(std::shared_ptr<ConnectionCore> core) : core(std::move(core)) {}
  ~ConnectionOwner();
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;
  std::shared_ptr<ConnectionCore> core;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>, public Abandonable {
 public:
  enum class Phase { Handshaking, Established, Closing, Draining, Closed };

  ConnectionCore(asio::any_io_executor executor, bool is_server, TransportSettings settings);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  static Connection make_connection(std::shared_ptr<ConnectionCore> core);

  const Strand& strand() const { return strand_; }
  // run_gathered is resuming its waiters (read on the strand only).
  bool resuming_gathered() const { return resuming_gathered_; }
  bool is_server() const { return is_server_; }

  // Setup (before the first datagram, on the strand or before any other thread sees the core).
  // Fills the callbacks, settings and transport parameters both sides share.
  void fill_common(ngtcp2_callbacks& callbacks, ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  // Takes ownership of the ngtcp2 connection and the GnuTLS session (its ptr must be conn_ref()).
  void adopt(ngtcp2_conn* conn, gnutls_session_t session, std::shared_ptr<void> keep_alive);
  void set_path(std::unique_ptr<DatagramPath> path, const asio::ip::udp::endpoint& local,
                const asio::ip::udp::endpoint& remote);
  void set_verifier(CertificateVerifier verifier) { verifier_ = std::move(verifier); }
  // Server: called on the strand once the handshake completed.
  void set_on_established(std::function<void(std::shared_ptr<ConnectionCore>)> f) { on_established_ = std::move(f); }
  // Server: called on the strand with each connection id issued, and as it is retired.
  void set_on_cid(std::function<void(const ngtcp2_cid&, bool add)> f) { on_cid_ = std::move(f); }
  // Server: fills the stateless reset token (16 bytes) of each further connection id issued;
  // without it the tokens are random. Called on the strand.
  using ResetTokenSource = std::function<void(const ngtcp2_cid&, std::uint8_t* token)>;
  void set_reset_token_source(ResetTokenSource f) { reset_token_ = std::move(f); }
  ngtcp2_crypto_conn_ref* conn_ref() { return &conn_ref_; }
  ngtcp2_conn* ngtcp2() { return conn_; }

  // Datagram input; then after_io() once per batch.
  void on_datagram(const std::uint8_t* data, std::size_t size, const sockaddr* from, socklen_t from_len,
                   ngtcp2_tstamp ts);
  void after_io();
  // Sends what ngtcp2 has for us (the write loop).
  void flush();

  // Client: completes once established (Status ok) or failed (the failure text; kind TimedOut for
  // the handshake timeout). Cancellation abandons the attempt.
  void wait_established(Handler<Status> handler);

  // Application operations (on the strand).
  void open_stream(bool bidi, Handler<Result<Stream>> handler);
  void accept_stream(bool bidi, Handler<Result<Stream>> handler);
  void read(const std::shared_ptr<StreamState>& s, asio::mutable_buffer into, Handler<Result<std::size_t>> handler);
  void write(const std::shared_ptr<StreamState>& s, asio::const_buffer data, bool fin, Handler<Status> handler);
  // The quick case of write, for a caller already on the strand: no write pending and room for
  // all of `data` now. Then the bytes are taken and it returns true; otherwise it does nothing
  // and returns false, and the caller uses write (which also reports every error).
  bool write_now(const std::shared_ptr<StreamState>& s, asio::const_buffer data, bool fin);
  // The same for the first `size` (at most kBlockSize) bytes of a kBlockSize block: a bulk read of at least half a
  // block becomes the send buffer's next chunk without a copy (and `block` is then empty).
  bool write_block_now(const std::shared_ptr<StreamState>& s, Block& block, std::size_t size);
  // The same for read: with no read pending and bytes (or the end) already received, the read
  // is done now; nullopt where read must be used (it waits, and reports every error).
  std::optional<std::size_t> read_now(const std::shared_ptr<StreamState>& s, asio::mutable_buffer into);
  // The whole stream at once, where its end came already and it holds at most `limit` bytes.
  std::optional<std::vector<std::uint8_t>> read_all_now(const std::shared_ptr<StreamState>& s, std::size_t limit);
  // And for streams: opened at once when the peer's limit allows and nobody waits before us;
  // accepted at once when one is queued and nobody waits before us. nullopt: use the slow path.
  std::optional<Stream> open_now(bool bidi);
  std::optional<Stream> accept_now(bool bidi);
  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void stop_sending(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void release_stream(const std::shared_ptr<StreamState>& s, bool requeue);
  void close(std::uint64_t code, std::string reason);
  void wait_closed(Handler<CloseReason> handler);
  // Client: the path's socket moves to a fresh local port (see Connection::change_local_port).
  void change_local_port(bool new_connection_id, Handler<Status> handler);

  // The io_context is being destroyed (no handler runs any more): drops every pending operation.
  void abandon() override;

  // Any thread.
  std::optional<CloseReason> close_reason() const;
  std::string alpn() const;
  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::endpoint remote_endpoint() const;

  // ngtcp2 and GnuTLS callbacks (static trampolines live in the .cpp).
  int on_stream_open(std::int64_t id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t final_size, std::uint64_t code);
  int on_stop_sending(std::int64_t id, std::uint64_t code);
  int on_extend_max_streams(bool bidi);
  int on_extend_max_stream_data(std::int64_t id);
  int on_handshake_completed();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_stateless_reset();
  int on_verify_certificate(gnutls_session_t session);

 private:
  struct AcceptWaiter {
    Handler<Result<Stream>> handler;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::uint64_t serial;
  };
  struct OpenWaiter {
    bool bidi;
    Handler<Result<Stream>> handler;
    std::uint64_t serial;
  };

  // Runs `f(core)` on the strand if the operation behind `h` is cancelled; `f` must check that
  // the operation is still pending (by serial).
  template <class V, class F>
  void on_cancel(Handler<V>& h, F f) {
    auto slot = cancellation_slot_of(h);
    if (!slot.is_connected()) return;
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    slot.assign([weak, f](asio::cancellation_type) {
      if (auto core = weak.lock()) asio::post(core->strand(), [core, f] { f(*core); });
    });
  }

  bool open() const { return phase_ == Phase::Handshaking || phase_ == Phase::Established; }
  // Open and not asked to close: new streams and writes are still taken.
  bool accepting() const { return open() && !close_requested_; }
  // Whether every byte and FIN written has been acknowledged (or will never be).
  bool sent_all() const;
  void fail_new_work();
  void close_now();
  Error closed_error() const;
  // The stream's entry, or an empty pointer. Lent: valid until streams_ next changes, so a caller
  // that erases or inserts before it is done keeps a copy.
  const std::shared_ptr<StreamState>& find(std::int64_t id) const;
  void touch(const std::shared_ptr<StreamState>& s);
  void enqueue_send(const std::shared_ptr<StreamState>& s);
  // After bytes were queued for `s`: a flush soon, or for an unhurried stream the timer for its
  // deadline.
  void flush_for(const StreamState& s);
  // Moves the unhurried streams to the send queue.
  void take_unhurried();
  void service_stream(const std::shared_ptr<StreamState>& s);
  void service_read(StreamState& s);
  // Moves received bytes into `into` and gives their credit back to the peer; how many.
  std::size_t take_received(StreamState& s, asio::mutable_buffer into);
  // End a read / an accept: queued on the waiter's executor, or, while after_io services the
  // streams and the waiter runs on this strand, kept for the end of after_io (run_gathered).
  void finish_read(Handler<Result<std::size_t>> handler, Result<std::size_t> value);
  void finish_accept(Handler<Result<Stream>> handler, Stream stream);
  // Resumes the acceptors, then the readers, kept above, each in order. Called where nothing of
  // the core is under way any more, so a resumed coroutine may use the connection as from a
  // handler of its own.
  void run_gathered();
  void service_write(StreamState& s);
  // How many bytes the stream may buffer for sending now; `budget` is the connection's share.
  std::size_t send_room(const StreamState& s, std::size_t& budget) const;
  // Appends `size` bytes to the stream's send buffer and queues the stream for sending.
  void buffer_send(StreamState& s, const std::uint8_t* data, std::size_t size);
  // Whether write_now may take `size` bytes (and a FIN) now.
  bool takes_write_now(const StreamState& s, std::size_t size) const;
  // After write_now took `size` bytes: the FIN, the send queue and the flush.
  void written_now(const std::shared_ptr<StreamState>& s, std::size_t size, bool fin);
  void give_back_stream_credit(StreamState& s);
  // Hands the peer the credit held back once its headroom has shrunk to half the limit.
  void extend_peer_streams(bool bidi);
  void release_send_budget(StreamState& s);
  void deliver_incoming(bool bidi);
  void retry_opens();
  // Opens a stream of ours with ngtcp2 and records it (`opened`); ngtcp2's code, 0 when opened.
  int open_local(bool bidi, std::optional<Stream>& opened);
  bool try_open(bool bidi, Handler<Result<Stream>>& handler);
  void fail_operations();
  void handle_error(int rv);
  void close_with(ngtcp2_connection_close_error& ccerr, CloseReason reason);
  void enter_linger(CloseReason reason, bool send_close);
  void finish();
  void on_timer();
  void arm_timer();
  // arm_timer() with ngtcp2's expiry (or the linger deadline) already known.
  void arm_timer_for(ngtcp2_tstamp expiry);
  void schedule_flush();
  void schedule_after_io();
  void set_close_reason(CloseReason reason);
  bool send_packets(const std::uint8_t* data, std::size_t size, std::size_t segment);
  // Whether packets for `remote` go where the connection sends now; send_to() moves it there.
  bool sends_to(const ngtcp2_addr& remote) const;
  void send_to(const ngtcp2_addr& remote);
  // Brings remote_endpoint() up to date with ngtcp2's current path.
  void note_peer_address();
  bool drop_simulated();

  Strand strand_;
  std::shared_ptr<ShutdownRegistry::Members> registry_;
  bool is_server_;
  TransportSettings settings_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = 0;  // when the pending wait ends
  // Set by a flush that left nothing to send: ngtcp2's expiry with its pacing deadline (paced)
  // and without it. While the expiry is still that pacing deadline, the wait ends at the other.
  ngtcp2_tstamp paced_expiry_ = 0;
  ngtcp2_tstamp unpaced_expiry_ = 0;
  bool timer_pending_ = false;
  bool flush_scheduled_ = false;
  ngtcp2_tstamp last_send_ts_ = 0;  // when packets last went to the socket
  std::uint64_t connection_credit_unflushed_ = 0;  // the same as StreamState's, for the connection
  bool send_blocked_ = false;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<void> keep_alive_;  // credentials shared with the server endpoint
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::unique_ptr<DatagramPath> path_;
  sockaddr_storage local_addr_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_addr_{};  // where packets go now
  socklen_t remote_len_ = 0;
  sockaddr_storage peer_addr_{};  // the current path's peer, as remote_endpoint_ holds it
  socklen_t peer_len_ = 0;
  std::vector<std::uint8_t> txbuf_;
  std::size_t pending_size_ = 0;  // packets at the front of txbuf_ the full socket refused
  std::size_t pending_segment_ = 0;

  CertificateVerifier verifier_;
  std::string verify_error_;
  std::function<void(std::shared_ptr<ConnectionCore>)> on_established_;
  std::function<void(const ngtcp2_cid&, bool)> on_cid_;
  ResetTokenSource reset_token_;
  bool reset_received_ = false;  // recorded by the callback; read_pkt then reports draining

  Phase phase_ = Phase::Handshaking;
  bool handshake_done_ = false;   // recorded by the callback
  bool handshake_reported_ = false;
  bool handshake_timed_out_ = false;
  // close() waits for written data to be acknowledged, until the deadline, before closing.
  struct CloseRequest {
    std::uint64_t code;
    std::string reason;
  };
  std::optional<CloseRequest> close_requested_;
  ngtcp2_tstamp close_deadline_ = 0;
  std::vector<std::uint8_t> close_packet_;
  std::uint64_t packets_while_closing_ = 0;
  ngtcp2_tstamp linger_deadline_ = 0;

  // Looked up several times per packet; order of ids is never needed.
  boost::unordered_flat_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> touched_;
  bool gathering_ = false;
  bool resuming_gathered_ = false;
  bool flush_coming_ = false;  // after_io flushes once run_gathered is done: no flush to schedule
  std::vector<std::pair<Handler<Result<std::size_t>>, Result<std::size_t>>> gathered_reads_;
  std::vector<std::pair<Handler<Result<Stream>>, Stream>> gathered_accepts_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  // Unhurried streams with bytes to send, and when they go at the latest (UINT64_MAX: none wait).
  std::deque<std::shared_ptr<StreamState>> unhurried_queue_;
  ngtcp2_tstamp unhurried_deadline_ = UINT64_MAX;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi_, incoming_uni_;
  std::deque<AcceptWaiter> accept_bidi_, accept_uni_;
  std::uint64_t accept_serial_ = 0;
  std::deque<OpenWaiter> open_waiters_;
  bool streams_extended_ = false;
  // Streams the peer may open in one direction. Credit for finished streams is given back once
  // the peer's headroom is down to half the limit, not stream by stream: a MAX_STREAMS frame per
  // stream cost a packet (and its acknowledgement) per request reported.
  struct StreamCredit {
    std::uint64_t limit = 0;    // our initial_max_streams
    std::uint64_t granted = 0;  // the peer's current maximum
    std::uint64_t opened = 0;   // streams the peer has opened so far
    std::uint64_t unsent = 0;   // finished, not yet given back
  };
  StreamCredit bidi_credit_, uni_credit_;
  std::uint64_t connection_credit_ = 0;  // consumed bytes not yet given back
  std::size_t send_buffered_ = 0;        // written and not yet acknowledged, all streams
  std::vector<std::shared_ptr<StreamState>> budget_waiters_;
  std::optional<Handler<Status>> established_waiter_;
  // A list: waiters leave from anywhere (cancellation) and nothing else moves.
  std::list<std::pair<std::uint64_t, Handler<CloseReason>>> closed_waiters_;
  std::uint64_t serial_ = 0;  // numbers pending operations for cancellation

  mutable std::mutex info_mutex_;  // guards the four below, read from any thread
  std::optional<CloseReason> close_reason_;
  std::string alpn_;
  // Follow the path: the peer's address changes when it migrates, ours when we move.
  asio::ip::udp::endpoint local_endpoint_;
  asio::ip::udp::endpoint remote_endpoint_;

  std::minstd_rand loss_random_{std::random_device{}()};
};

}  // namespace tevla::quic::detail
