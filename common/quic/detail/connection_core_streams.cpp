/*
 * Moves bytes between the application and the connection's streams, and pairs open and accept
 * requests with streams. Each request has two routes: a `_now` method that answers at once or
 * declines, and a handler that is parked on the stream or in a waiter list until the state allows
 * an answer. Received bytes sit in `rx` until taken, which gives the peer credit back; written
 * bytes go to `tx`, then the stream joins a send queue and a flush is arranged. The `_now` methods
 * decline while an earlier request of the same kind waits, so order is kept.
 */
#include "common/quic/detail/connection_core.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <cstring>
#include <fmt/format.h>

#include "common/quic/detail/connection_core_tuning.h"

namespace tevla::quic::detail {

namespace {

// Packets sent closer together than this are a burst, whose writes wait to share a flush.
constexpr std::chrono::nanoseconds kBurstGap = std::chrono::microseconds(100);

}  // namespace

// Streams: their buffers both ways, the reads and writes the handles ask for, opening and accepting.

void ConnectionCore::service_stream(const std::shared_ptr<StreamState>& s) {
  service_read(*s);
  service_write(*s);
}

// Settles the parked reader from the stream's present state, or leaves it parked when there is
// nothing to report. The order of the checks decides what the reader learns first: reset, then
// buffered bytes, then the end.
void ConnectionCore::service_read(StreamState& s) {
  if (!s.reader) return;
  // A reset wins over bytes still buffered: the reader gets the error and not the remaining data.
  if (s.rx_reset) {
    finish_read(std::move(*s.reader),
                Error(fmt::format("stream reset by peer (code {})", *s.rx_reset), ErrorKind::ConnectionReset));
    // Moving out of an optional leaves it engaged, so without this reset the next call would
    // complete the same handler again.
    s.reader.reset();
    return;
  }
  // FIN and closing count only once the buffer is empty, so bytes that came before them are still
  // delivered. A result of 0 then means end of stream.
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

// Copies up to `into.size()` bytes and returns the count. `rx_front` is how far the front chunk
// has been read. With chunks of 4096 and 1000 bytes and room for 5000, the first turn copies 4096
// and pops the chunk, the second copies 904 and leaves `rx_front` at 904.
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
    // A fully read chunk is dropped here if another follows it, if it is full, or if the FIN has
    // come. Otherwise the loop must break: another turn would copy zero bytes from the same chunk
    // and never end.
    if (s.rx_front == c.size && (s.rx.size() > 1 || c.size == c.capacity || s.rx_fin)) {
      s.rx.pop_front();
      s.rx_front = 0;
    } else if (s.rx_front == c.size) {
      break;
    }
  }
  s.rx_buffered -= got;
  // With nothing left unread, a partly filled last chunk goes too, so a stream that was read empty
  // holds no receive chunk. `rx_front` must return to 0 with it, since it is an offset into the
  // front chunk.
  if (s.rx_buffered == 0 && !s.rx.empty() && s.rx_front == s.rx.front().size) {
    s.rx.clear();
    s.rx_front = 0;
  }
  // The application took the bytes: now the peer may send as many more.
  if (conn_ && open()) {
    // Stream credit is pointless once the stream is closed or out of the map, but the connection's
    // window is shared by all streams and must get these bytes back regardless.
    if (!s.closed && s.in_map) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, got);
    ngtcp2_conn_extend_max_offset(conn_, got);
    // ngtcp2 announces credit once more than half a window of it is unannounced; a flush for
    // less writes nothing and costs a scheduler pass. Flushing every quarter window stays ahead
    // of that, and packets that leave meanwhile carry what ngtcp2 owes.
    s.credit_unflushed += got;
    // Counted twice because many streams can each stay below their own quarter and still use up
    // the connection's. With a stream window of 1 MiB, one stream alone triggers the flush after
    // 256 KiB.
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

// Takes what is buffered without parking a handler. No value means that nothing was taken and the
// caller has to use `read`, which also reports the errors; a value of 0 for a non-empty buffer
// means end of stream.
std::optional<std::size_t> ConnectionCore::read_now(const std::shared_ptr<StreamState>& s,
                                                    asio::mutable_buffer into) {
  // A parked reader comes first: taking bytes here would hand it later bytes than it asked for.
  if (s->reader || (!s->bidi && s->local) || s->rx_reset) return std::nullopt;
  if (s->rx_buffered == 0) {
    if (s->rx_fin) return std::size_t{0};
    return std::nullopt;
  }
  if (into.size() == 0) return std::size_t{0};
  return take_received(*s, into);
}

// All or nothing: it succeeds only when the FIN has come and the unread bytes fit `limit`. With a
// limit of 1000 and 1001 bytes buffered nothing is taken. A finished stream with no bytes left
// gives an empty vector, not an absent one.
std::optional<std::vector<std::uint8_t>> ConnectionCore::read_all_now(const std::shared_ptr<StreamState>& s,
                                                                      std::size_t limit) {
  if (s->reader || (!s->bidi && s->local) || s->rx_reset || !s->rx_fin || s->rx_buffered > limit) return std::nullopt;
  std::vector<std::uint8_t> out(s->rx_buffered);
  if (!out.empty()) take_received(*s, asio::buffer(out));
  return out;
}

// While `gathering_` is set, handlers that run on this strand are put aside with their result for
// `run_gathered`; others complete straight away.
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

// Resumes the handlers that `finish_read` and `finish_accept` put aside. The flag's former value
// is put back on every way out, including an exception from a handler, so a nested call does not
// clear it for the outer one.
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
    // The batch is moved out first because a resumed handler may read again and add to
    // `gathered_reads_`, which would invalidate the loop's iterators.
    auto batch = std::move(gathered_reads_);
    gathered_reads_.clear();
    for (auto& [handler, value] : batch) {
      // Rebuilt, not moved: GCC 12 warns that a moved variant here may be uninitialized.
      Result<std::size_t> result = value.ok() ? Result<std::size_t>(*value) : Result<std::size_t>(value.error());
      std::move(handler.handler)(std::move(result));
    }
    batch.clear();
    // Swapped back only if no handler added a new entry meanwhile; otherwise those entries would
    // end up in `batch` and be lost.
    if (gathered_reads_.empty()) gathered_reads_.swap(batch);  // keeps the capacity
  }
  if (!gathered_accepts_.empty()) {
    // Taken after the readers have run, so accepts they caused to be gathered are part of this
    // batch.
    auto accepted = std::move(gathered_accepts_);
    gathered_accepts_.clear();
    for (auto& [handler, stream] : accepted) std::move(handler.handler)(Result<Stream>(std::move(stream)));
  }
}

// Moves as much of the parked write as fits into the send buffer. If 100 KB are to be written and
// 40 KB fit, 40 KB are copied and the writer stays parked with the other 60 KB in `write_rest`.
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
  // `budget` is 0 when the connection's total is used up, as opposed to this stream's own limit.
  // Room may then come from other streams' bytes, so the stream is listed as waiting for it.
  if (s.write_rest.size() > 0 && budget == 0 && s.in_map) {
    if (const auto& self = find(s.id)) budget_waiters_.push_back(self);
  }
  // The write completes when its last byte has been copied, not when the peer acknowledged it; the
  // caller may reuse its memory from then on. An empty write gets here even with no room, so a
  // lone FIN is not held up.
  if (s.write_rest.size() == 0) {
    // Set only after the whole write is buffered, so the FIN cannot cut off the rest. From here on
    // further writes are refused.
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

// Bytes count as in flight from being buffered until acknowledged, sent or not. With a stream
// limit of 256 KiB and 200 KiB in flight, `room` is 56 KiB; if the connection has 24 KiB left, the
// result is 24 KiB. The `>=` tests keep the unsigned subtractions from wrapping.
std::size_t ConnectionCore::send_room(const StreamState& s, std::size_t& budget) const {
  const auto in_flight = static_cast<std::size_t>(s.tx_written - s.tx_acked);
  const std::size_t room = in_flight >= settings_.stream_send_buffer ? 0 : settings_.stream_send_buffer - in_flight;
  budget = send_buffered_ >= settings_.connection_send_buffer ? 0 : settings_.connection_send_buffer - send_buffered_;
  return std::min(room, budget);
}

// Copies `size` bytes behind those already buffered. It checks no limit itself: callers must have
// asked `send_room` first.
void ConnectionCore::buffer_send(StreamState& s, const std::uint8_t* data, std::size_t size) {
  std::size_t copied = 0;
  while (copied < size) {
    if (s.tx.empty() || s.tx.back().size == s.tx.back().capacity) {
      // The size follows the larger of what is in flight and what is still to copy: 300 bytes on
      // an idle stream round up to 512 and are raised to the 4 KiB minimum.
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

// Tells whether a write would fit as a whole, with no partial answer. A parked writer means no, as
// new bytes would otherwise overtake its rest. A size of 0 fits whenever the stream is writable,
// even with a full buffer.
bool ConnectionCore::takes_write_now(const StreamState& s, std::size_t size) const {
  if (s.writer || (!s.bidi && !s.local) || s.tx_stopped || !accepting() || s.tx_reset || s.fin_wanted || s.closed) {
    return false;
  }
  std::size_t budget = 0;
  return send_room(s, budget) >= size;
}

// On false nothing was buffered, so the same data can go to `write` instead.
bool ConnectionCore::write_now(const std::shared_ptr<StreamState>& s, asio::const_buffer data, bool fin) {
  if (!takes_write_now(*s, data.size())) return false;
  buffer_send(*s, static_cast<const std::uint8_t*>(data.data()), data.size());
  written_now(s, data.size(), fin);
  return true;
}

// Like `write_now`, but from half a block upwards it takes the block over instead of copying it.
// After a false result, or a smaller size that was copied, the caller still owns the block.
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

// Puts a stream with something to send into one of two queues. `queued` keeps it from being
// entered twice. A stream marked `unhurried` waits in its own queue, unless it has a reset to
// deliver.
void ConnectionCore::enqueue_send(const std::shared_ptr<StreamState>& s) {
  if (s->queued || s->blocked || !s->tx_pending()) return;
  s->queued = true;
  if (s->unhurried && !s->reset_unsent) {
    // Only the first stream to enter sets the deadline. One that joins 0.4 ms later does not push
    // it back, so no stream waits past 1 ms from the first entry.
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

// Moves the waiting streams over to the send queue. Their `queued` flag stays set, as they are
// still in a queue, and the maximum value stands for no deadline.
void ConnectionCore::take_unhurried() {
  if (unhurried_queue_.empty()) return;
  for (auto& s : unhurried_queue_) send_queue_.push_back(std::move(s));
  unhurried_queue_.clear();
  unhurried_deadline_ = UINT64_MAX;
}

// Parks the handler and lets `service_read` answer at once if it can. `into` is a view, so its
// memory must stay valid until the handler completes.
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
  // A cancellation can come after its read is done. If read 7 has completed and read 8 is parked,
  // the late cancellation of 7 sees a different serial and leaves 8 alone.
  std::uint64_t serial = ++serial_;
  // Must come before the handler is moved into the stream, as afterwards `handler` is an empty
  // shell.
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
    // Bytes that were already copied to the send buffer are not taken back and still go out; the
    // rest, and the FIN if one was asked for, do not.
    complete<Status>(std::move(*s->writer), Error("write cancelled", ErrorKind::Cancelled));
    s->writer.reset();
  });
  s->writer = std::move(handler);
  s->writer_serial = serial;
  s->write_rest = data;
  s->write_fin = fin;
  service_write(*s);
}

// Abandons the sending side. Does nothing if that side was already reset or its FIN was sent.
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
  // The discarded bytes still count against the connection's window. Without giving them back,
  // each stopped stream would shrink for good what the peer may send on the others.
  connection_credit_ += s->rx_buffered;
  s->rx.clear();
  s->rx_buffered = 0;
  s->rx_front = 0;
  if (s->reader) {
    complete<Result<std::size_t>>(std::move(*s->reader), Error("stream was stopped", ErrorKind::ConnectionReset));
    s->reader.reset();
  }
  // The exchange zeroes the counter in the same step, so no credit is granted twice.
  if (connection_credit_) ngtcp2_conn_extend_max_offset(conn_, std::exchange(connection_credit_, 0));
  schedule_flush();
}

// Called when a stream is let go. With `requeue` it returns to the front of the incoming queue,
// ahead of later arrivals, and may go straight to a waiting accept.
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
  // If a FIN was already asked for, the buffered bytes and the FIN are left to go out normally.
  if (sends && !s->fin_wanted) reset_stream(s, 0);
  if (receives && !s->rx_fin) stop_sending(s, 0);
  // After a FIN `stop_sending` is not called, so unread bytes are given back here. If it did
  // discard them, `rx_buffered` is already 0 and nothing is counted twice.
  if (receives && s->rx_buffered > 0 && conn_ && open()) {
    connection_credit_ += s->rx_buffered;
    s->rx.clear();
    s->rx_buffered = 0;
    ngtcp2_conn_extend_max_offset(conn_, std::exchange(connection_credit_, 0));
    schedule_flush();
  }
}

// Returns ngtcp2's code; `opened` is set only when that is 0.
int ConnectionCore::open_local(bool bidi, std::optional<Stream>& opened) {
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return rv;
  auto s = std::make_shared<StreamState>(id, bidi, true);
  streams_[id] = s;
  opened = StreamHandle::make(shared_from_this(), s, false);
  return 0;
}

// The result says whether the handler was used, not whether a stream was opened. False means the
// peer's stream limit is reached and the handler is untouched, so it can wait; other errors are
// reported through it and return true.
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
  // An earlier request of the same kind is still waiting and must get the next stream. The other
  // kind does not matter, since QUIC limits the two separately.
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

// Goes on past a request that is still blocked, because the other kind may have room. With bidi,
// uni, bidi waiting and only a uni stream allowed, the middle one is served and the others keep
// their order.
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
  // Shared between the waiter and the cancellation slot, which may fire off the strand; hence an
  // atomic flag here and a posted task for the list itself.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t serial = ++accept_serial_;
  auto slot = cancellation_slot_of(handler);
  if (slot.is_connected()) {
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    slot.assign([weak, cancelled, serial, bidi](asio::cancellation_type) {
      // Set before the task is posted, so `deliver_incoming` does not give a stream to this accept
      // in the meantime. If it has already removed the waiter, the task finds no such serial and
      // does nothing.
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

// Serves waiters in order until one has to stay. With three waiters and two queued streams, the
// first two get a stream and the third remains while the connection is accepting.
void ConnectionCore::deliver_incoming(bool bidi) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  auto& waiters = bidi ? accept_bidi_ : accept_uni_;
  while (!waiters.empty()) {
    AcceptWaiter& w = waiters.front();
    // Checked before the queue, so a cancelled accept does not use up a stream. Queued streams in
    // turn come before the closed error and are still handed out after `accepting()` turns false.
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

}  // namespace tevla::quic::detail
